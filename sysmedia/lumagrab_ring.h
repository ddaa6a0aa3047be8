// A fixed ring of decoded frames between the thread that decodes and the
// thread that turns each frame into output, so that neither waits for the
// other's per-frame work.
//
// The producer decodes straight into a free slot (claim_free, then publish);
// the consumer takes the slots in the order they were published (take), uses
// the picture in place and gives the slot back (release), which drops its
// reference. Pictures are never copied: a slot holds the decoder's own
// reference-counted buffers. The slots are allocated once, by init; nothing
// is allocated per frame. At most `slots` pictures are held outside the
// decoder at any time, which bounds the memory the ring adds.
//
// Ending:
// - The producer calls close() after its last frame; the consumer then takes
//   every frame already published and sees the end (take returns null).
// - The consumer calls stop() to give up (a failed write, a picture it cannot
//   use); from then on claim_free returns null, also to a producer already
//   waiting for a free slot, so the producer never waits forever.
//
// Thread safety: one producer thread and one consumer thread. claim_free,
// publish and close are the producer's; take, release and stop the
// consumer's. A slot belongs to the producer between claim_free and publish,
// and to the consumer between take and release; the mutex hands it over.
// The destructor frees every slot and must run after both threads are done.
#ifndef TAVRO_SYSMEDIA_LUMAGRAB_RING_H_
#define TAVRO_SYSMEDIA_LUMAGRAB_RING_H_

#include <condition_variable>
#include <mutex>

#include "sysmedia/media.h"

namespace sysmedia {

class FrameRing {
 public:
  static constexpr int kMaxSlots = 16;

  FrameRing() = default;
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  // Allocates `slots` empty frames (1 .. kMaxSlots). Returns false when the
  // count is out of range or memory runs out. Called once, before the
  // threads start.
  bool init(int slots);

  // Producer: waits for a free slot and returns its empty frame, to be
  // filled and then published. Returns null once the consumer has stopped.
  // A slot claimed but not published before close() is simply not used.
  AVFrame* claim_free();

  // Producer: hands the slot from the last claim_free to the consumer.
  void publish();

  // Producer: no frame follows. Wakes a consumer waiting in take().
  void close();

  // Consumer: waits for the oldest published frame and returns it; it stays
  // the consumer's until release(). Returns null when the producer has
  // closed and every published frame was taken.
  AVFrame* take();

  // Consumer: drops the reference held by the frame from the last take() and
  // gives its slot back to the producer.
  void release();

  // Consumer: takes no more frames. Wakes a producer waiting in claim_free().
  void stop();

 private:
  FramePtr slots_[kMaxSlots];
  int count_ = 0;              // slots in use, set by init
  AVFrame* taken_ = nullptr;   // the consumer's, from take() to release()

  std::mutex mutex_;
  std::condition_variable has_free_;   // signalled by release() and stop()
  std::condition_variable has_frame_;  // signalled by publish() and close()
  // Slots first_full_ .. first_full_ + full_ - 1 (modulo count_) hold
  // published frames, the first of them possibly taken and in use.
  int first_full_ = 0;   // guarded by mutex_
  int full_ = 0;         // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_LUMAGRAB_RING_H_
