// bench_framegrab: tavro-framegrab against the ffmpeg program in the same run.
//
// The floor is decoding the whole clip: `ffmpeg -v error -i clip -f null -`
// with its default threads. On a 1920x1080 H.264 clip of 60 s (30 fps, a key
// frame every 2 s, noisy), the same clip turned by its display matrix, and a
// 3840x2160 HEVC clip of 10 s, it prints the wall time of
//   - exact sampling at 320x180, 1 fps, as a ratio to the floor (goal <= 1.0),
//     and with a cap of 5 frames (it stops early);
//   - nearby sampling at 320x180, 1 fps (goal <= 0.1 on H.264, <= 0.2 on HEVC),
//     checking that it wrote exactly the frames asked for;
//   - the turned clip against the upright one, both modes (goal <= 1.03);
//   - the size mode against one ffprobe call reading width, height and
//     rotation (goal <= 0.5).
// Each figure is the median of several runs. Clips are made once and cached
// in the build tree. Usage: bench_framegrab [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

struct Run {
  double wall = 0;  // seconds
  long long bytes = 0;  // written to standard output
  int status = -1;
};

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Runs argv with stdin on /dev/null, stdout counted through a pipe, stderr
// passed through.
Run run(const std::vector<std::string>& argv) {
  Run result;
  int out[2];
  if (pipe(out) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  double start = now();
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  static char buffer[1 << 16];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) != 0) {
    if (got > 0) result.bytes += got;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  result.wall = now() - start;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The median wall time of `runs` runs; the last run's output size and
// status go to *last.
double median(const std::vector<std::string>& argv, int runs, Run* last) {
  std::vector<double> walls;
  for (int i = 0; i < runs; ++i) {
    *last = run(argv);
    walls.push_back(last->wall);
  }
  std::sort(walls.begin(), walls.end());
  return walls[walls.size() / 2];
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

struct Clip {
  std::string name;
  std::string path;
  int width, height;  // the output size, upright
  long long samples;  // at 1 fps
  double nearby_goal;
};

struct Figures {
  double floor = 0, exact = 0, nearby = 0;
};

Figures measure(const Clip& clip, int runs) {
  Figures f;
  Run last;
  const std::string w = std::to_string(clip.width);
  const std::string h = std::to_string(clip.height);
  const long long record = 3LL * clip.width * clip.height;
  std::printf("%s\n", clip.name.c_str());
  f.floor = median({"ffmpeg", "-nostdin", "-v", "error", "-i", clip.path, "-f", "null", "-"},
                   runs, &last);
  std::printf("  floor (ffmpeg decode)         %7.3f s\n", f.floor);

  f.exact = median({FRAMEGRAB_PATH, clip.path, w, h, "1", "0", "exact"}, runs, &last);
  std::printf("  exact %sx%s 1 fps            %7.3f s  ratio %.3f (goal <= 1.0)  %lld frames, status %d\n",
              w.c_str(), h.c_str(), f.exact, f.exact / f.floor, last.bytes / record, last.status);
  double capped = median({FRAMEGRAB_PATH, clip.path, w, h, "1", "5", "exact"}, runs, &last);
  std::printf("  exact, cap 5                  %7.3f s  ratio %.3f  %lld frames, status %d\n",
              capped, capped / f.floor, last.bytes / record, last.status);

  f.nearby = median({FRAMEGRAB_PATH, clip.path, w, h, "1"}, runs, &last);
  bool complete = last.bytes == clip.samples * record && last.status == 0;
  std::printf("  nearby %sx%s 1 fps           %7.3f s  ratio %.3f (goal <= %.1f)  %lld of %lld frames%s\n",
              w.c_str(), h.c_str(), f.nearby, f.nearby / f.floor, clip.nearby_goal,
              last.bytes / record, clip.samples, complete ? "" : "  INCOMPLETE");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string dir = BENCH_CLIP_DIR;
  mkdir(dir.c_str(), 0755);
  const std::string h264 = dir + "/framegrab_h264_1080p_60s.mp4";
  const std::string turned = dir + "/framegrab_h264_1080p_60s_rot90.mp4";
  const std::string hevc = dir + "/framegrab_hevc_2160p_10s.mp4";
  // Noise keeps the pictures from compressing to nothing, as real footage.
  if (!make(h264, {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=60", "-vf",
                   "noise=alls=10:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-g", "60",
                   "-keyint_min", "60", "-sc_threshold", "0", "-pix_fmt", "yuv420p"}) ||
      !make(turned, {"-i", h264, "-c", "copy", "-metadata:s:v:0", "rotate=90"}) ||
      !make(hevc, {"-f", "lavfi", "-i", "testsrc2=s=3840x2160:r=30:d=10", "-vf",
                   "noise=alls=10:allf=t", "-c:v", "libx265", "-preset", "ultrafast",
                   "-x265-params", "keyint=60:min-keyint=60:scenecut=0:log-level=error",
                   "-tag:v", "hvc1", "-pix_fmt", "yuv420p"})) {
    return 1;
  }

  std::printf("bench_framegrab: median of %d runs\n", runs);
  Figures upright = measure({"H.264 1920x1080 60 s", h264, 320, 180, 60, 0.1}, runs);
  Figures rotated = measure({"H.264 1920x1080 60 s, turned 90", turned, 180, 320, 60, 0.1}, runs);
  std::printf("turned / upright: exact %.3f, nearby %.3f (goal <= 1.03)\n",
              rotated.exact / upright.exact, rotated.nearby / upright.nearby);
  measure({"HEVC 3840x2160 10 s", hevc, 320, 180, 10, 0.2}, runs);

  // The size mode is a few milliseconds: more runs for a steady median.
  const int quick_runs = std::max(11, runs * 5);
  Run last;
  for (const std::string& clip : {h264, turned, hevc}) {
    double probe = median({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height:stream_side_data=rotation", "-of", "csv=p=0",
                           clip},
                          quick_runs, &last);
    double size = median({FRAMEGRAB_PATH, "--size", clip, "640"}, quick_runs, &last);
    std::printf("size mode %-34s %6.1f ms, ffprobe %6.1f ms, ratio %.3f (goal <= 0.5)\n",
                clip.substr(clip.rfind('/') + 1).c_str(), size * 1e3, probe * 1e3, size / probe);
  }
  return 0;
}
