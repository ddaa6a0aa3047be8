// The frame run (`gray` and `rgb`): read and decode jobs submitted to the SDK,
// finished on the SDK's threads by the Reader, and written in frame order by
// cliptool's FrameQueue.
//
// Threads: the SDK calls the Reader back on its own threads, several at once and in
// any frame order. A frame leaves the SDK's hands when its processing completes: its
// slot is handed on to the next read job at once, from that callback, so the SDK
// keeps kMaxInFlight frames whatever order they finish in; the writer's hook (main
// thread) submits too, for the start of the run and after a refusal. One mutex
// guards submission; an atomic counter keeps at most kMaxInFlight frames with the
// SDK. The callback then hands the processed image (one reference kept) to the
// Reader's own packing threads, which scale and pack it outside every lock and hand
// the frame to the FrameQueue (its one mutex and condition): the SDK's threads, one
// per core, go back to decoding instead of scaling. Without packing threads (none
// could be started) the callback packs the picture itself.
//
// No frame is waited for that will never come: a read job the clip refuses when
// the writer needs that very frame next (nothing else can arrive first) is stored
// as failed, as is a job whose submission is refused.
#ifndef TAVRO_BRAW_FRAMES_H_
#define TAVRO_BRAW_FRAMES_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BlackmagicRawAPI.h"
#include "FrameCallback.h"
#include "braw/sdk.h"
#include "cliptool/frame_queue.h"
#include "cliptool/scale.h"

namespace braw {

inline constexpr int32_t kMaxInFlight = 6;
// How far past the frame the writer waits for jobs may be submitted: enough that a
// slow frame holds up no slot, and a bound on the finished records kept waiting.
inline constexpr uint64_t kSubmitWindow = 2 * kMaxInFlight;
// Threads that scale and pack pictures. Scaling costs a fraction of decoding, so a
// few keep up with six frames in flight; idle ones only wait.
inline constexpr int kPackers = kMaxInFlight / 2;

// The resolution scale: the smallest of eighth, quarter and half size (unsigned
// right shifts of the clip's size) that still holds w x h in both directions,
// else full size.
BlackmagicRawResolutionScale choose_scale(uint32_t width, uint32_t height, uint32_t w,
                                          uint32_t h);

// The processing attributes a run hands every decode job: a copy of the clip's,
// with the gamma set to "Blackmagic Design Video" unless `clip_look`
// (TAVRO_BRAW_CLIP_LOOK is set). Empty when the clip gives no copy.
Ref<IBlackmagicRawClipProcessingAttributes> run_attributes(IBlackmagicRawClip* clip,
                                                           bool clip_look);

// The SDK's callback for one frame run. Lives on the main thread's stack; the
// codec borrows it from SetCallback until FlushJobs returns.
class Reader final : public FrameCallback {
 public:
  // Frames first .. end-1 of `clip` go to `queue`; `clip_attributes` (may be null)
  // is handed to every decode job. Both must outlive the Reader's jobs.
  Reader(cliptool::FrameQueue& queue, IBlackmagicRawClip* clip, uint64_t first, uint64_t end,
         uint32_t w, uint32_t h, bool gray, BlackmagicRawResolutionScale scale,
         IBlackmagicRawClipProcessingAttributes* clip_attributes);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Stops the packing threads (stop_packing).
  ~Reader();

  // The writer's hook: it waits for `next_write` now. Submits what there is room for.
  void writer_waits_for(uint64_t next_write);
  // No job is submitted from now on; before FlushJobs.
  void stop_submitting();
  // Ends the packing threads and releases the pictures they had not packed (frames
  // the writer no longer wants); after FlushJobs, when no callback can come.
  void stop_packing();

  // Ends one frame's time with the SDK and stores its result: its record made from
  // `image` (by a packing thread, which keeps a reference to it meanwhile), or a
  // failure when `image` is null or empty. Frees the tag (the frame number).
  void finish(uint64_t* tag, IBlackmagicRawProcessedImage* image);

  // IUnknown: the Reader is owned by the frame run, not counted.
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return 0; }
  ULONG Release() override { return 0; }

  // IBlackmagicRawCallback, on the SDK's threads.
  void ReadComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawFrame* frame) override;
  void ProcessComplete(IBlackmagicRawJob* job, HRESULT result,
                       IBlackmagicRawProcessedImage* image) override;

 private:
  struct ToPack {
    uint64_t frame;
    IBlackmagicRawProcessedImage* image;  // one reference, the Reader's
  };

  // Submits read jobs for frames next_submit_.. while fewer than kMaxInFlight are
  // out, they lie inside the window and the clip makes jobs. submit_mutex_ held.
  void submit_locked();
  void top_up();
  // Queues `image` for a packing thread; false when there is none to take it.
  bool hand_to_packer(uint64_t frame, IBlackmagicRawProcessedImage* image);
  void pack_loop();
  // Stores the frame: its record made from `image`, or a failure when it is null.
  void store(uint64_t frame, IBlackmagicRawProcessedImage* image);
  // The record of one processed image, or false when it cannot be made.
  bool make_record(IBlackmagicRawProcessedImage* image, std::vector<uint8_t>* record);
  std::unique_ptr<cliptool::Scaler> take_scaler();
  void give_back(std::unique_ptr<cliptool::Scaler> scaler);

  cliptool::FrameQueue& queue_;
  IBlackmagicRawClip* const clip_;
  const uint64_t end_;
  const uint32_t w_;
  const uint32_t h_;
  const bool gray_;
  const BlackmagicRawResolutionScale scale_;
  IBlackmagicRawClipProcessingAttributes* const clip_attributes_;
  std::mutex submit_mutex_;
  uint64_t next_submit_;  // guarded by submit_mutex_
  uint64_t next_write_;   // the writer's frame, as its hook last said; guarded by submit_mutex_
  bool stopped_ = false;  // guarded by submit_mutex_
  // Frames submitted and not yet back from the SDK; raised only under submit_mutex_.
  std::atomic<int32_t> in_flight_{0};

  // Pictures waiting for a packing thread.
  std::mutex pack_mutex_;
  std::condition_variable pack_ready_;  // a picture queued, or closing
  std::deque<ToPack> to_pack_;          // guarded by pack_mutex_
  bool closing_ = false;                // guarded by pack_mutex_
  std::vector<std::thread> packers_;    // started by the constructor, joined by stop_packing
  bool packing_ = false;                // packers_ not empty; set before any callback

  // Scalers not in use: one per thread packing at once, made on demand.
  std::mutex scalers_mutex_;
  std::vector<std::unique_ptr<cliptool::Scaler>> scalers_;  // guarded by scalers_mutex_
};

// Tunes the process's allocator for a frame run: frame-sized buffers the SDK
// allocates for each job are reused from the heap instead of mapped afresh.
void keep_frame_buffers_in_the_heap();

// Runs `gray` or `rgb` on `clip`; returns the exit status (0, 3, 4, 5 or 6).
int cmd_frames(const char* clip, uint32_t w, uint32_t h, bool gray, uint64_t first,
               uint64_t count);

}  // namespace braw

#endif  // TAVRO_BRAW_FRAMES_H_
