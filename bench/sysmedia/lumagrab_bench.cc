// bench_lumagrab: tavro-lumagrab against the ffmpeg program in the same run.
//
// The floor is decoding alone (`ffmpeg -i clip -f null -`, default threads).
// For each clip it prints lumagrab's wall and user CPU time at 320x180 as a
// ratio to the floor (goal: at most 1.05 for both), and its peak memory
// against ffmpeg's own luma job at the same size (goal: no more), whose ratio
// to the floor is printed for reference. The three jobs run in turn, round
// after round, and the best of the rounds counts; on a busy machine the
// median is printed beside it. Clips are made once and cached in the build
// tree. Usage: bench_lumagrab [rounds, default 3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Measure {
  double wall = 0;  // seconds
  double user = 0;  // seconds of user CPU, all threads of the child
  long maxrss_kb = 0;
  int status = -1;
};

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Runs argv with stdin and stdout on /dev/null and stderr passed through.
Measure run(const std::vector<std::string>& argv) {
  Measure m;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  double start = now();
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return m;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  m.wall = now() - start;
  m.user = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
  m.maxrss_kb = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Makes `path` with ffmpeg unless it is already there.
bool make(const std::string& path, std::vector<std::string> args) {
  if (exists(path)) return true;
  std::fprintf(stderr, "making %s ...\n", path.c_str());
  std::string temp = path + ".part" + path.substr(path.rfind('.'));
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(temp);
  if (run(argv).status != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "could not make %s\n", path.c_str());
    return false;
  }
  return true;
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
    std::sort(walls.begin(), walls.end());
    return walls[walls.size() / 2];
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
  const std::string dir = BENCH_CLIP_DIR;
  mkdir(dir.c_str(), 0755);
  const std::string h264 = dir + "/h264_1080p30_60s.mp4";
  const std::string rotated = dir + "/h264_1080p30_60s_rot90.mp4";
  const std::string hevc = dir + "/hevc_2160p30_10s.mkv";
  // Moving test pattern with temporal noise, so it does not compress away.
  if (!make(h264, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=60", "-vf",
                   "noise=alls=10:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
                   "-g", "60", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}) ||
      !make(rotated, {"-i", h264, "-c", "copy", "-metadata:s:v", "rotate=90"}) ||
      !make(hevc, {"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30:duration=10", "-vf",
                   "noise=alls=10:allf=t", "-c:v", "libx265", "-preset", "ultrafast",
                   "-x265-params", "log-level=none:keyint=60", "-pix_fmt", "yuv420p"})) {
    return 1;
  }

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
