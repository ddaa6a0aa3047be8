// bench_lumagrab: tavro-lumagrab against the ffmpeg program in the same run.
//
// The floor is decoding alone (`ffmpeg -i clip -f null -`, default threads).
// For each clip it prints lumagrab's wall and user CPU time at 320x180 as a
// ratio to the floor (goal: at most 1.05 for both), and its peak memory
// against ffmpeg's own luma job at the same size (goal: no more), whose ratio
// to the floor is printed for reference. The three jobs run in turn, round
// after round, and the best of the rounds counts; on a busy machine the
// median is printed beside it. The clips (make_bench_clips, shared with
// bench_framegrab) are made once and cached in the build tree.
// Usage: bench_lumagrab [rounds, default 3]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using sysmedia_bench::Measure;

Measure run(const std::vector<std::string>& argv) {
  return sysmedia_bench::run(argv, sysmedia_bench::Stdout::kDiscard);
}

// Keeps the best of several runs of one job (least disturbed by other work on
// the machine) and their median wall time.
struct Runs {
  std::vector<Measure> all;

  Measure best() const {
    Measure result = all.front();
    for (const Measure& m : all) {
      result.wall = std::min(result.wall, m.wall);
      result.user = std::min(result.user, m.user);
      result.maxrss_kb = std::min(result.maxrss_kb, m.maxrss_kb);
      result.status = std::max(result.status, m.status);
    }
    return result;
  }

  double median_wall() const {
    std::vector<double> walls;
    for (const Measure& m : all) walls.push_back(m.wall);
    return sysmedia_bench::median(walls);
  }
};

// Runs the jobs in turn, `rounds` times over, so that a change in the
// machine's load falls on all of them alike.
std::vector<Runs> interleaved(const std::vector<std::vector<std::string>>& jobs, int rounds) {
  std::vector<Runs> runs(jobs.size());
  for (int i = 0; i < rounds; ++i) {
    for (size_t j = 0; j < jobs.size(); ++j) runs[j].all.push_back(run(jobs[j]));
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  sysmedia_bench::BenchClips clips;
  if (!sysmedia_bench::make_bench_clips(BENCH_CLIP_DIR, &clips)) return 1;
  const std::string& h264 = clips.h264;
  const std::string& rotated = clips.turned;
  const std::string& hevc = clips.hevc;

  std::printf("tavro-lumagrab 320x180 vs ffmpeg, best of %d interleaved runs\n", rounds);
  std::printf("%-26s %-16s %8s %8s %8s %9s %8s %8s\n", "clip", "job", "wall s", "med s",
              "user s", "maxrss MB", "wall/fl", "user/fl");
  bool met = true;
  for (const std::string& clip : {h264, rotated, hevc}) {
    const std::string name = clip.substr(clip.rfind('/') + 1);
    const std::vector<Runs> runs = interleaved(
        {{"ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-f", "null", "-"},
         {LUMAGRAB_PATH, clip, "320", "180"},
         {"ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-vf",
          "scale=320:180:flags=area,format=gray", "-f", "rawvideo", "-"}},
        rounds);
    const Measure floor_job = runs[0].best();
    const Measure ours = runs[1].best();
    const Measure peer = runs[2].best();
    auto row = [&](const char* job, const Runs& job_runs) {
      const Measure m = job_runs.best();
      std::printf("%-26s %-16s %8.2f %8.2f %8.2f %9.1f %8.3f %8.3f%s\n", name.c_str(), job,
                  m.wall, job_runs.median_wall(), m.user, m.maxrss_kb / 1024.0,
                  m.wall / floor_job.wall, m.user / floor_job.user,
                  m.status == 0 ? "" : "  (failed)");
    };
    row("ffmpeg decode", runs[0]);
    row("tavro-lumagrab", runs[1]);
    row("ffmpeg luma job", runs[2]);
    const double wall_ratio = ours.wall / floor_job.wall;
    const double user_ratio = ours.user / floor_job.user;
    const double memory_ratio = static_cast<double>(ours.maxrss_kb) / peer.maxrss_kb;
    std::printf("%-26s lumagrab/floor wall %.3f user %.3f (goal <= 1.05), median wall %.3f; "
                "maxrss vs ffmpeg luma job %.3f (goal <= 1)\n\n",
                name.c_str(), wall_ratio, user_ratio, runs[1].median_wall() / runs[0].median_wall(),
                memory_ratio);
    met = met && ours.status == 0 && wall_ratio <= 1.05 && user_ratio <= 1.05 &&
          memory_ratio <= 1.0;
  }
  std::printf("goal %s\n", met ? "met" : "NOT met");
  return 0;
}
