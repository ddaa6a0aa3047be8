#include "sysmedia/lumagrab_ring.h"

namespace sysmedia {

bool FrameRing::init(int slots) {
  if (slots < 1 || slots > kMaxSlots) return false;
  for (int i = 0; i < slots; ++i) {
    slots_[i] = make_frame();
    if (!slots_[i]) return false;
  }
  count_ = slots;
  return true;
}

AVFrame* FrameRing::claim_free() {
  std::unique_lock<std::mutex> lock(mutex_);
  has_free_.wait(lock, [this] { return stopped_ || full_ < count_; });
  if (stopped_) return nullptr;
  // The slot after the last published one; release() moves first_full_ and
  // full_ together, so this stays the producer's slot until publish().
  return slots_[(first_full_ + full_) % count_].get();
}

void FrameRing::publish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++full_;
  }
  has_frame_.notify_one();
}

void FrameRing::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  has_frame_.notify_one();
}

AVFrame* FrameRing::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  has_frame_.wait(lock, [this] { return closed_ || full_ > 0; });
  if (full_ == 0) return nullptr;
  taken_ = slots_[first_full_].get();
  return taken_;
}

void FrameRing::release() {
  // Still the consumer's slot: the picture goes back to the decoder's pool
  // outside the lock.
  av_frame_unref(taken_);
  taken_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first_full_ = (first_full_ + 1) % count_;
    --full_;
  }
  has_free_.notify_one();
}

void FrameRing::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  has_free_.notify_one();
}

}  // namespace sysmedia
