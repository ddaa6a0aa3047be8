// The frame run (`gray` and `rgb`): decodes a run of frames on a pool of workers, each
// with its own Reader and SDK process reference, and writes them in frame order. The
// workers' Readers share the main thread's movie reference (Reader::share): the clip's
// index is built once per run, so memory does not grow with the worker count beyond
// each worker's frame buffers.
//
// Threads: the main thread opens the clip, starts the workers and runs the ordered
// writer. Where the machine has cores the workers leave free, up to two packer threads,
// started once every worker is set up (its buffers come first when memory is short),
// scale and pack a worker's decoded picture while that worker decodes its next frame
// into a second buffer; a worker packs its picture itself when no packer is waiting.
// Two mutexes, never held together: the read mutex serialises every use of the
// shared movie reference through the parser and every header-pack build; the state mutex guards the
// claim counter, the write position and the pending frames. Workers stay at most
// kLookAhead frames ahead of the writer.
//
// No path waits forever. A worker whose Reader cannot be had, whose SDK process reference
// or output size cannot be had, or whose decode buffer cannot be allocated still claims
// frames and reports each as failed; a frame whose record cannot be allocated fails
// alone. When fewer workers start than asked for, "tavro-crm: could start only %zu of
// %u workers\n" is printed and those running decode every frame; when none starts,
// every frame of the run is reported as failed (zero records, status 5).
#ifndef TAVRO_CRM_FRAMES_H_
#define TAVRO_CRM_FRAMES_H_

#include <cstdint>

namespace crm {

class Reader;

inline constexpr uint64_t kLookAhead = 16;

// The decode scale: 4 when w x h fits in a quarter of the full size, else 2 when it fits
// in half, else 1.
uint32_t choose_scale(int32_t width, int32_t height, uint32_t w, uint32_t h);

// The worker count: `env_threads` (TAVRO_CRM_THREADS, null when unset) read as by atoi,
// below 2 giving 1 and anything else unchanged; without it half the hardware threads,
// held between 1 and 8, or 2 when the count is unknown (0).
unsigned worker_count(const char* env_threads, unsigned hardware_threads);

// The development-parameter record CrmGetImage takes for the clip's `format_id`;
// `clip_look` (TAVRO_CRM_CLIP_LOOK is set) changes words 11 and 17.
void fill_develop_param(uint32_t (&record)[20], uint32_t format_id, bool clip_look);

// The output-image record CrmGetOutImageSize and CrmGetImage take for `reader`'s clip,
// decoded at 1/`scale` of its full size.
void fill_out_image(uint32_t (&record)[16], const Reader& reader, uint32_t scale);

// Runs `gray` or `rgb` on `clip`; returns the exit status (0, 3, 4, 5 or 6).
int cmd_frames(const char* clip, uint32_t w, uint32_t h, bool gray, uint64_t first,
               uint64_t count);

}  // namespace crm

#endif  // TAVRO_CRM_FRAMES_H_
