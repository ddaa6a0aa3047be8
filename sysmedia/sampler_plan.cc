#include "sysmedia/sampler_plan.h"

#include <algorithm>
#include <cstdint>

#include "sysmedia/framegrab_args.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace sysmedia {

int64_t SampleClock::at(int64_t index) const {
  int64_t ticks = sample_ticks(index, fps);
  return origin + av_rescale_q_rnd(ticks, AVRational{1, 600}, time_base, AV_ROUND_DOWN);
}

int64_t first_sample_at_or_after(const SampleClock& clock, int64_t stamp, int64_t from,
                                 int64_t count) {
  int64_t low = from;
  int64_t high = count;
  while (low < high) {
    int64_t middle = low + (high - low) / 2;
    if (clock.at(middle) >= stamp) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

int64_t last_key_at_or_before(const std::vector<int64_t>& keys, int64_t stamp) {
  auto after = std::upper_bound(keys.begin(), keys.end(), stamp);
  return static_cast<int64_t>(after - keys.begin()) - 1;
}

__int128 sample_distance(const SampleClock& clock, int64_t index, int64_t stamp) {
  // In units of 1 / (600 x den) s: both sides are integers there.
  const __int128 key = (static_cast<__int128>(stamp) - clock.origin) * 600 * clock.time_base.num;
  const __int128 sample = static_cast<__int128>(sample_ticks(index, clock.fps)) * clock.time_base.den;
  return key > sample ? key - sample : sample - key;
}

namespace {

void add_job(std::vector<KeyJob>* jobs, const std::vector<int64_t>& keys, size_t key,
             int64_t first, int64_t end) {
  if (!jobs->empty() && jobs->back().index == static_cast<int64_t>(key)) {
    jobs->back().count += end - first;
  } else {
    jobs->push_back(KeyJob{keys[key], static_cast<int64_t>(key), first, end - first});
  }
}

// The first sample in [from, count) for which `later` is strictly nearer
// than `earlier`; samples only move away from `earlier` as they go on.
int64_t first_nearer(const SampleClock& clock, int64_t earlier, int64_t later, int64_t from,
                     int64_t count) {
  int64_t low = from;
  int64_t high = count;
  while (low < high) {
    int64_t middle = low + (high - low) / 2;
    if (sample_distance(clock, middle, later) < sample_distance(clock, middle, earlier)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

}  // namespace

std::vector<KeyJob> plan_key_jobs(const SampleClock& clock, int64_t count,
                                  const std::vector<int64_t>& keys) {
  std::vector<KeyJob> jobs;
  if (keys.empty()) return jobs;
  size_t key = 0;
  for (int64_t i = 0; i < count;) {
    // Times only grow, so the nearest key frame only moves forward.
    while (key + 1 < keys.size() &&
           sample_distance(clock, i, keys[key + 1]) < sample_distance(clock, i, keys[key])) {
      ++key;
    }
    // Every later sample until the next key frame is nearer shares this
    // one: jump there instead of walking sample by sample.
    int64_t end = key + 1 < keys.size() ? first_nearer(clock, keys[key], keys[key + 1], i + 1, count)
                                        : count;
    add_job(&jobs, keys, key, i, end);
    i = end;
  }
  return jobs;
}

std::vector<KeyJob> plan_shown_jobs(const SampleClock& clock, int64_t count,
                                    const std::vector<int64_t>& frames) {
  std::vector<KeyJob> jobs;
  if (frames.empty()) return jobs;
  for (int64_t i = 0; i < count;) {
    int64_t shown = std::max<int64_t>(0, last_key_at_or_before(frames, clock.at(i)));
    int64_t end = static_cast<size_t>(shown) + 1 < frames.size()
                      ? first_sample_at_or_after(clock, frames[shown + 1], i + 1, count)
                      : count;
    add_job(&jobs, frames, static_cast<size_t>(shown), i, end);
    i = end;
  }
  return jobs;
}

}  // namespace sysmedia
