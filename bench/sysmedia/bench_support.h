// What the system-media benchmarks share: running a program and timing it,
// making the test clips with the ffmpeg program (once, cached), and medians.
#ifndef TAVRO_BENCH_SYSMEDIA_BENCH_SUPPORT_H_
#define TAVRO_BENCH_SYSMEDIA_BENCH_SUPPORT_H_

#include <string>
#include <vector>

namespace sysmedia_bench {

// One run of a program.
struct Measure {
  double wall = 0;       // seconds from spawn to exit
  double user = 0;       // seconds of user CPU, all threads of the child
  long maxrss_kb = 0;    // peak resident memory of the child
  long long bytes = 0;   // written to standard output, when counted
  int status = -1;       // exit status, 128 + signal, or -1 when it could not run
};

enum class Stdout {
  kDiscard,  // /dev/null: nothing is read, so reading costs the job nothing
  kCount,    // a pipe whose bytes are counted (and dropped)
};

// Runs argv (argv[0] searched on PATH) with stdin on /dev/null and stderr
// passed through.
Measure run(const std::vector<std::string>& argv, Stdout out);

// Makes `path` with `ffmpeg <args> <path>` unless it is already there; the
// file appears under its name only when complete. False (and a message on
// stderr) when ffmpeg fails.
bool make_clip(const std::string& path, const std::vector<std::string>& args);

// The clips both tool benchmarks run on, made once in one folder: a
// 1920x1080 H.264 clip of 60 s (30 fps, a key frame every 2 s exactly, no
// scene-cut key frames), the same clip turned 90 degrees by its display
// matrix, and a 3840x2160 HEVC clip of 10 s with the same key frames. Noise
// keeps the pictures from compressing to nothing, as real footage.
struct BenchClips {
  std::string h264;
  std::string turned;
  std::string hevc;
};

// Makes `dir` and the clips in it unless they are there; false (and a
// message on stderr) when ffmpeg fails.
bool make_bench_clips(const std::string& dir, BenchClips* clips);

// The middle value (the upper of the two middle ones for an even count);
// `values` must not be empty.
double median(std::vector<double> values);

}  // namespace sysmedia_bench

#endif  // TAVRO_BENCH_SYSMEDIA_BENCH_SUPPORT_H_
