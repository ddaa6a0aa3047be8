// The frame ring between tavro-lumagrab's decoding and writing threads:
// order, the bound on frames held, no copies, and both ways of ending.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sysmedia/lumagrab_ring.h"

namespace sysmedia {
namespace {

// A small picture with its own buffer, numbered by its presentation time.
FramePtr numbered_picture(int64_t number) {
  FramePtr frame = make_frame();
  frame->format = AV_PIX_FMT_GRAY8;
  frame->width = 8;
  frame->height = 2;
  frame->pts = number;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  frame->data[0][0] = static_cast<uint8_t>(number);
  return frame;
}

TEST(FrameRing, RefusesSlotCountsOutOfRange) {
  FrameRing none;
  EXPECT_FALSE(none.init(0));
  FrameRing too_many;
  EXPECT_FALSE(too_many.init(FrameRing::kMaxSlots + 1));
}

// Frames arrive in the order published, never more than `slots` of them held
// at once, whichever side is the slower.
TEST(FrameRing, DeliversInOrderWithinTheBound) {
  struct Case {
    int slots;
    bool slow_consumer;
  };
  const Case cases[] = {
      {1, false}, {2, true}, {2, false}, {3, true}, {FrameRing::kMaxSlots, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slots << " slots, slow consumer " << c.slow_consumer);
    const int count = 300;
    FrameRing ring;
    ASSERT_TRUE(ring.init(c.slots));
    std::atomic<int> held{0};
    std::atomic<int> most_held{0};
    std::thread producer([&] {
      for (int i = 0; i < count; ++i) {
        AVFrame* slot = ring.claim_free();
        if (slot == nullptr) {
          ADD_FAILURE() << "no free slot";
          break;
        }
        const int now = ++held;
        int most = most_held.load();
        while (now > most && !most_held.compare_exchange_weak(most, now)) {
        }
        FramePtr picture = numbered_picture(i);
        av_frame_move_ref(slot, picture.get());
        if (!c.slow_consumer && i % 7 == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ring.publish();
      }
      ring.close();
    });
    std::vector<int64_t> seen;
    while (AVFrame* frame = ring.take()) {
      seen.push_back(frame->pts);
      EXPECT_EQ(frame->data[0][0], static_cast<uint8_t>(frame->pts));
      if (c.slow_consumer && seen.size() % 5 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      --held;
      ring.release();
    }
    producer.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_LE(most_held.load(), c.slots);
  }
}

// The consumer uses the producer's buffer itself, and release() lets go of it.
TEST(FrameRing, HandsOverReferencesWithoutCopying) {
  FrameRing ring;
  ASSERT_TRUE(ring.init(2));
  FramePtr picture = numbered_picture(5);
  AVBufferRef* buffer = av_buffer_ref(picture->buf[0]);
  const uint8_t* pixels = picture->data[0];
  av_frame_move_ref(ring.claim_free(), picture.get());
  ring.publish();
  AVFrame* taken = ring.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->data[0], pixels);
  EXPECT_EQ(av_buffer_get_ref_count(buffer), 2);
  ring.release();
  EXPECT_EQ(av_buffer_get_ref_count(buffer), 1);
  EXPECT_EQ(taken->buf[0], nullptr);
  av_buffer_unref(&buffer);
}

// A producer waiting for a free slot wakes and ends when the consumer gives
// up; the frames still in the ring are freed with it.
TEST(FrameRing, StopReleasesAWaitingProducer) {
  FrameRing ring;
  ASSERT_TRUE(ring.init(2));
  std::atomic<int> published{0};
  std::atomic<bool> refused{false};
  std::thread producer([&] {
    for (int i = 0;; ++i) {
      AVFrame* slot = ring.claim_free();
      if (slot == nullptr) {
        refused = true;
        break;
      }
      FramePtr picture = numbered_picture(i);
      av_frame_move_ref(slot, picture.get());
      ring.publish();
      ++published;
    }
    ring.close();
  });
  AVFrame* first = ring.take();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->pts, 0);
  ring.release();
  // Let the producer fill the ring and wait in claim_free().
  while (published.load() < 3) std::this_thread::yield();
  ring.stop();
  producer.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(published.load(), 3);
}

// Frames published before close() all reach the consumer; a slot claimed but
// never published does not.
TEST(FrameRing, CloseKeepsThePublishedFrames) {
  FrameRing ring;
  ASSERT_TRUE(ring.init(3));
  for (int i = 0; i < 3; ++i) {
    AVFrame* slot = ring.claim_free();
    ASSERT_NE(slot, nullptr);
    FramePtr picture = numbered_picture(i);
    av_frame_move_ref(slot, picture.get());
    if (i < 2) ring.publish();
  }
  ring.close();
  std::vector<int64_t> seen;
  while (AVFrame* frame = ring.take()) {
    seen.push_back(frame->pts);
    ring.release();
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1}));
  // A consumer that starts after the end sees it at once.
  EXPECT_EQ(ring.take(), nullptr);
}

}  // namespace
}  // namespace sysmedia
