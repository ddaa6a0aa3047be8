#include "sysmedia/sampler_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "sysmedia/sampler_picture.h"

namespace sysmedia {
namespace {

// A 30 fps track in the 1/15360 time base MP4 files use: frame k at 512 k.
constexpr AVRational kTimeBase{1, 15360};

// Every sample's key frame, by brute force over every key frame and exact
// rational arithmetic: sample i at round(i / fps x 600) / 600 s, key frame k
// at k x num / den s, the earlier of two equally near.
std::vector<int64_t> nearest_keys(const SampleClock& clock, int64_t count,
                                  const std::vector<int64_t>& keys) {
  std::vector<int64_t> chosen;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t ticks = std::llround(static_cast<double>(i) / clock.fps * 600);
    auto distance = [&](int64_t key) {
      return std::llabs((key - clock.origin) * 600 * clock.time_base.num -
                        ticks * clock.time_base.den);
    };
    int64_t best = keys[0];
    for (int64_t key : keys) {
      if (distance(key) < distance(best)) best = key;
    }
    chosen.push_back(best);
  }
  return chosen;
}

std::vector<int64_t> expand(const std::vector<KeyJob>& jobs) {
  std::vector<int64_t> keys;
  for (const KeyJob& job : jobs) {
    EXPECT_EQ(job.first, static_cast<int64_t>(keys.size())) << "jobs cover samples in order";
    for (int64_t i = 0; i < job.count; ++i) keys.push_back(job.key);
  }
  return keys;
}

TEST(SamplerPlan, ClockRoundsDownToTheTrack) {
  SampleClock clock{7, kTimeBase, 0};
  EXPECT_EQ(clock.at(0), 0);
  // 1/7 s is 86 ticks of 1/600 s: 86 x 15360 / 600 = 2201.6, rounded down.
  EXPECT_EQ(clock.at(1), 2201);
  SampleClock shifted{2, kTimeBase, 1000};
  EXPECT_EQ(shifted.at(1), 1000 + 7680);
}

TEST(SamplerPlan, FirstSampleAtOrAfter) {
  SampleClock clock{2, kTimeBase, 0};  // samples every 7680
  EXPECT_EQ(first_sample_at_or_after(clock, 0, 0, 20), 0);
  EXPECT_EQ(first_sample_at_or_after(clock, 1, 0, 20), 1);
  EXPECT_EQ(first_sample_at_or_after(clock, 7680, 0, 20), 1);
  EXPECT_EQ(first_sample_at_or_after(clock, 7681, 0, 20), 2);
  EXPECT_EQ(first_sample_at_or_after(clock, 1 << 30, 0, 20), 20);
  EXPECT_EQ(first_sample_at_or_after(clock, 0, 5, 20), 5);
}

TEST(SamplerPlan, NearestKeyFrameForEverySample) {
  struct Case {
    double fps;
    int64_t count;
    std::vector<int64_t> keys;
    const char* why;
  };
  const Case cases[] = {
      {1, 60, {0, 30720, 61440, 92160}, "key frame every 2 s, sampled every second"},
      {2, 20, {-1024, 14336, 29696}, "decoding-time keys, before the first sample"},
      {30, 90, {0, 15360, 30720}, "several samples per key frame"},
      {0.5, 5, {0, 512, 1024, 1536, 2048, 2560}, "more key frames than samples"},
      {1, 10, {0}, "one key frame serves all"},
      {3, 40, {0, 7680, 8192, 40000, 150000}, "uneven key frames"},
      {1, 3, {0, 10240, 20480}, "1 s lies midway between 0.67 s and 1.33 s: the earlier"},
      {1.5, 3, {0, 2, 4, 6}, "per-frame keys in 1/3 s: 0.667 s is nearer 0.667 than 1/3 s"},
  };
  for (const Case& c : cases) {
    SampleClock clock{c.fps, kTimeBase, 0};
    std::vector<KeyJob> jobs = plan_key_jobs(clock, c.count, c.keys);
    EXPECT_LE(jobs.size(), c.keys.size()) << c.why;
    EXPECT_EQ(expand(jobs), nearest_keys(clock, c.count, c.keys)) << c.why;
  }
}

TEST(SamplerPlan, NearestKeyAtFullPrecision) {
  // Intra-only 25 fps in a time base of whole frames: 0.667 s is frame
  // 16.67, so frame 17 (0.68 s) is nearer than frame 16 (0.64 s), though
  // the sample's time rounded down to the time base is 16.
  constexpr AVRational kFrames{1, 25};
  std::vector<int64_t> every_frame;
  for (int64_t k = 0; k < 50; ++k) every_frame.push_back(k);
  SampleClock clock{1.5, kFrames, 0};
  EXPECT_EQ(clock.at(1), 16);
  EXPECT_EQ(expand(plan_key_jobs(clock, 3, every_frame)), (std::vector<int64_t>{0, 17, 33}));
  EXPECT_EQ(expand(plan_key_jobs(clock, 3, every_frame)), nearest_keys(clock, 3, every_frame));
  // The clip's time stamps start at 1000: distances count from there.
  SampleClock shifted{1.5, kFrames, 1000};
  for (int64_t& k : every_frame) k += 1000;
  EXPECT_EQ(expand(plan_key_jobs(shifted, 3, every_frame)),
            (std::vector<int64_t>{1000, 1017, 1033}));
}

TEST(SamplerPlan, ShownFrameForEverySample) {
  struct Case {
    double fps;
    int64_t count;
    std::vector<int64_t> frames;
    std::vector<int64_t> shown;
    const char* why;
  };
  const Case cases[] = {
      {1.5, 3, {0, 10000, 10300, 20480, 21000}, {0, 10000, 20480},
       "the last at or before, never a nearer one after"},
      {30, 4, {0, 1024, 2048}, {0, 0, 1024, 1024}, "samples between frames keep the earlier"},
      {2, 3, {8000, 15360}, {8000, 8000, 15360}, "samples before the first frame get the first"},
      {0.5, 3, {0, 30720}, {0, 30720, 30720}, "samples after the last frame get the last"},
  };
  for (const Case& c : cases) {
    SampleClock clock{c.fps, kTimeBase, 0};
    std::vector<KeyJob> jobs = plan_shown_jobs(clock, c.count, c.frames);
    EXPECT_LE(jobs.size(), c.frames.size()) << c.why;
    EXPECT_EQ(expand(jobs), c.shown) << c.why;
  }
}

TEST(SamplerPlan, TiesGoToTheEarlierKeyFrame) {
  SampleClock clock{1, kTimeBase, 0};
  std::vector<KeyJob> jobs = plan_key_jobs(clock, 4, {0, 30720, 61440});
  // 1 s lies midway between 0 and 2 s; 3 s midway between 2 and 4 s.
  EXPECT_EQ(expand(jobs), (std::vector<int64_t>{0, 0, 30720, 30720}));
}

TEST(SamplerPlan, LastKeyAtOrBefore) {
  std::vector<int64_t> keys = {0, 100, 200};
  EXPECT_EQ(last_key_at_or_before(keys, -1), -1);
  EXPECT_EQ(last_key_at_or_before(keys, 0), 0);
  EXPECT_EQ(last_key_at_or_before(keys, 199), 1);
  EXPECT_EQ(last_key_at_or_before(keys, 500), 2);
}

TEST(SamplerPicture, QuarterTurns) {
  // A 3 x 2 picture whose pixels are numbered 1 to 6 in reading order:
  //   1 2 3
  //   4 5 6
  std::vector<uint8_t> picture(6 * 3);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i / 3 + 1);
  struct Case {
    int rotation;
    std::vector<uint8_t> expected;  // reading order of the turned picture
  };
  const Case cases[] = {
      {0, {1, 2, 3, 4, 5, 6}},
      {90, {4, 1, 5, 2, 6, 3}},   // clockwise: 2 wide, 3 tall
      {180, {6, 5, 4, 3, 2, 1}},
      {270, {3, 6, 2, 5, 1, 4}},  // anticlockwise
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> turned(picture.size());
    turn_rgb(picture.data(), 3, 2, c.rotation, turned.data());
    std::vector<uint8_t> order;
    for (size_t i = 0; i < turned.size(); i += 3) order.push_back(turned[i]);
    EXPECT_EQ(order, c.expected) << c.rotation;
  }
}

}  // namespace
}  // namespace sysmedia
