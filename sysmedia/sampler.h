// The frame sampler: produces the pictures for samples 0 .. count - 1 of a
// clip (sample i at i / fps seconds) and writes them, in sample order, as
// packed RGB records of width x height x 3 bytes.
//
// Exact: each sample gets the frame shown at its time, the last one whose
// presentation time is at or before it. One forward decoding pass on a
// frame-threaded decoder; frames no sample needs are skipped where the codec
// allows, stretches with no sample are jumped over by seeking, and decoding
// stops once the last sample is answered. Where every picture is a key
// frame (intra-only codecs), the frames shown are decoded as nearby ones.
//
// Nearby: each sample gets the key frame nearest to it in presentation
// time. Key frames decode on their own, so several workers, each with its
// own demuxer and decoder, decode different ones at once; a picture serves
// every sample that shares its key frame. Workers stay a bounded number of
// key frames ahead of the writer, so memory does not grow with the clip.
//
// Threads: run_samples blocks; it starts and joins its own threads. Frames
// are written by the calling thread only.
#ifndef TAVRO_SYSMEDIA_SAMPLER_H_
#define TAVRO_SYSMEDIA_SAMPLER_H_

#include <cstdint>
#include <functional>

#include "sysmedia/sampler_source.h"

namespace sysmedia {

struct SampleRequest {
  const char* path;  // reopened by each worker
  int width;
  int height;
  double fps;
  int64_t count;  // 1 or more
  bool exact;
};

struct SampleOutcome {
  int64_t written = 0;       // records written
  bool failed = false;       // some sample could not be produced
  bool write_failed = false; // the output refused a write; the run stopped there
};

// Writes one record; false when the output is gone.
using RecordWriter = std::function<bool(const uint8_t* data, size_t size)>;

// Runs the request on `source` (already open; its read position is used).
SampleOutcome run_samples(const SampleRequest& request, SampleSource* source,
                          const RecordWriter& write);

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_SAMPLER_H_
