#include "sysmedia/sampler_plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "sysmedia/sampler_picture.h"

namespace sysmedia {
namespace {

// A 30 fps track in the 1/15360 time base MP4 files use: frame k at 512 k.
constexpr AVRational kTimeBase{1, 15360};

// Every sample's key frame, by brute force.
std::vector<int64_t> nearest_keys(const SampleClock& clock, int64_t count,
                                  const std::vector<int64_t>& keys) {
  std::vector<int64_t> chosen;
  for (int64_t i = 0; i < count; ++i) {
    int64_t stamp = clock.at(i);
    int64_t best = keys[0];
    for (int64_t key : keys) {
      if (std::llabs(key - stamp) < std::llabs(best - stamp)) best = key;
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
  };
  for (const Case& c : cases) {
    SampleClock clock{c.fps, kTimeBase, 0};
    std::vector<KeyJob> jobs = plan_key_jobs(clock, c.count, c.keys);
    EXPECT_LE(jobs.size(), c.keys.size()) << c.why;
    EXPECT_EQ(expand(jobs), nearest_keys(clock, c.count, c.keys)) << c.why;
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
  std::vector<uint8_t> picture;
  for (uint8_t value = 1; value <= 6; ++value) picture.insert(picture.end(), {value, value, value});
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
