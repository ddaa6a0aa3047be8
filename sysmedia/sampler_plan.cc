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

std::vector<KeyJob> plan_key_jobs(const SampleClock& clock, int64_t count,
                                  const std::vector<int64_t>& keys) {
  std::vector<KeyJob> jobs;
  if (keys.empty()) return jobs;
  size_t key = 0;
  for (int64_t i = 0; i < count;) {
    int64_t stamp = clock.at(i);
    // Times only grow, so the nearest key frame only moves forward.
    while (key + 1 < keys.size() && keys[key + 1] <= stamp) ++key;
    size_t chosen = key;
    if (keys[key] < stamp && key + 1 < keys.size() &&
        keys[key + 1] - stamp < stamp - keys[key]) {
      chosen = key + 1;
    }
    // Every later sample up to the midpoint towards the next key frame
    // shares this one: jump there instead of walking sample by sample.
    int64_t end = count;
    if (chosen + 1 < keys.size()) {
      int64_t here = keys[chosen];
      int64_t next = keys[chosen + 1];
      // Nearer to `next` once 2 x stamp > here + next; ties stay here.
      // A sample at s stays with `here` while s - here <= next - s.
      int64_t first_nearer_next = here + (next - here) / 2 + 1;
      end = first_sample_at_or_after(clock, first_nearer_next, i + 1, count);
    }
    if (!jobs.empty() && jobs.back().key == keys[chosen]) {
      jobs.back().count += end - i;
    } else {
      int64_t next_key = chosen + 1 < keys.size() ? keys[chosen + 1] : INT64_MAX;
      jobs.push_back(KeyJob{keys[chosen], next_key, i, end - i});
    }
    i = end;
  }
  return jobs;
}

}  // namespace sysmedia
