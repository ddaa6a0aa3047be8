/*
 * Runs child programs with their time and memory measured, and builds on that to produce cached
 * test clips. The clip builder calls the same runner as the benchmarks, so an ffmpeg that cannot
 * start, exits non-zero or dies by a signal shows up as one non-zero status. Nothing is kept
 * between calls except the clip files on disk.
 */
#include "bench_support.h"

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

extern char** environ;

namespace sysmedia_bench {
namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

Measure run(const std::vector<std::string>& argv, Stdout out) {
  Measure m;
  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the dup2 onto descriptor 1 clears the
  // flag for that copy alone.
  if (out == Stdout::kCount && pipe2(pipe_fds, O_CLOEXEC) != 0) return m;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out == Stdout::kCount) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const double start = now();
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out == Stdout::kCount) {
    // The parent must drop its own write end, or the read below would never see end of file.
    close(pipe_fds[1]);
    // Drain before waiting: a child blocked on a full pipe would never exit.
    if (spawned == 0) {
      static char buffer[1 << 16];
      ssize_t got;
      while ((got = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (got > 0) m.bytes += got;
      }
    }
    close(pipe_fds[0]);
  }
  if (spawned != 0) return m;
  int status = 0;
  // wait4 reports usage for this child, so the peak memory of earlier runs does not leak in.
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  m.wall = now() - start;
  m.user = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
  m.maxrss_kb = usage.ru_maxrss;
  // A child killed by SIGKILL (9) gives 137.
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

bool make_clip(const std::string& path, const std::vector<std::string>& args) {
  struct stat info;
  // An existing file is accepted whatever its arguments were, so delete cached clips after
  // changing a recipe.
  if (stat(path.c_str(), &info) == 0) return true;
  std::fprintf(stderr, "making %s ...\n", path.c_str());
  // The temporary name keeps the extension so ffmpeg picks the container.
  std::string temp = path + ".part" + path.substr(path.rfind('.'));
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(temp);
  // A leftover partial file does no harm: -y overwrites it next time.
  if (run(argv, Stdout::kDiscard).status != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "could not make %s\n", path.c_str());
    return false;
  }
  return true;
}

bool make_bench_clips(const std::string& dir, BenchClips* clips) {
  mkdir(dir.c_str(), 0755);
  clips->h264 = dir + "/h264_1080p_60s.mp4";
  clips->turned = dir + "/h264_1080p_60s_rot90.mp4";
  clips->hevc = dir + "/hevc_2160p_10s.mp4";
  // Order matters: the turned clip is a stream copy of the first.
  return make_clip(clips->h264,
                   {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=60", "-vf",
                    "noise=alls=10:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-g", "60",
                    "-keyint_min", "60", "-sc_threshold", "0", "-pix_fmt", "yuv420p"}) &&
         make_clip(clips->turned, {"-i", clips->h264, "-c", "copy", "-metadata:s:v:0", "rotate=90"}) &&
         make_clip(clips->hevc,
                   {"-f", "lavfi", "-i", "testsrc2=s=3840x2160:r=30:d=10", "-vf",
                    "noise=alls=10:allf=t", "-c:v", "libx265", "-preset", "ultrafast",
                    "-x265-params", "keyint=60:min-keyint=60:scenecut=0:log-level=error", "-tag:v",
                    "hvc1", "-pix_fmt", "yuv420p"});
}

// Sorts its own copy; {4, 1, 3, 2} gives index 2, so 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace sysmedia_bench
