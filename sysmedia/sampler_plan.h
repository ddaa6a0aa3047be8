// The frame sampler's schedule: which track time each requested sample
// stands for, and, for nearby frames, which key frame serves which samples.
// Pure arithmetic over time stamps; thread-safe.
#ifndef TAVRO_SYSMEDIA_SAMPLER_PLAN_H_
#define TAVRO_SYSMEDIA_SAMPLER_PLAN_H_

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

namespace sysmedia {

// Sample i is requested at i / fps seconds of clip time, in ticks of 1/600
// second; on the track that is the time stamp origin + that time, rounded
// down, so "a frame at or before the sample" is an integer comparison.
struct SampleClock {
  double fps;
  AVRational time_base;
  int64_t origin;

  int64_t at(int64_t index) const;
};

// The first sample in [from, count) whose time is at or after `stamp`;
// `count` when there is none.
int64_t first_sample_at_or_after(const SampleClock& clock, int64_t stamp, int64_t from,
                                 int64_t count);

// How far sample `index` lies from track time `stamp`, at full precision:
// the sample's own time (i / fps rounded to 1/600 s), not its rounding to
// the track's time base. Only for comparing distances.
__int128 sample_distance(const SampleClock& clock, int64_t index, int64_t stamp);

// Samples [first, first + count) are answered by the picture of the key
// frame `index` of the list, shown at `key` (track time base).
struct KeyJob {
  int64_t key;
  int64_t index;
  int64_t first;
  int64_t count;
};

// Gives each of samples 0 .. count - 1 the key frame nearest to it in
// presentation time (the earlier of two equally near), as runs in sample
// order. `keys`: presentation times, ascending, not empty. One job per key
// frame used, so the list is never longer than `keys`.
std::vector<KeyJob> plan_key_jobs(const SampleClock& clock, int64_t count,
                                  const std::vector<int64_t>& keys);

// Gives each sample the last of `frames` (presentation times, ascending,
// not empty) shown at or before its time, or the first for a sample before
// them all: the frame shown at each time, when every frame is listed.
std::vector<KeyJob> plan_shown_jobs(const SampleClock& clock, int64_t count,
                                    const std::vector<int64_t>& frames);

// The index in `keys` (ascending) of the last key frame at or before
// `stamp`, or -1.
int64_t last_key_at_or_before(const std::vector<int64_t>& keys, int64_t stamp);

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_SAMPLER_PLAN_H_
