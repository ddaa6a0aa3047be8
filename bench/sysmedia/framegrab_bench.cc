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
//     rotation (goal <= 0.5), also on a 1080-line AVC-Intra-like MXF clip,
//     whose true height takes a decoded picture to learn.
// Then a 1280x720 H.264 clip of 300 s as MPEG-TS and as MP4: exact mode with
// 6 samples against the floor (goal <= 0.15); a 3840x2160 ProRes 422
// clip of 10 s, intra-only: the measures above, and exact against nearby
// sampling (goal <= 1.2); and a 3840x2160 10-bit HEVC PQ clip of 4 s,
// tone-mapped to BT.709, against the same stream tagged standard range (the
// plain matrix conversion), both modes at 320x180, 5 fps: the cost of the
// tone mapping.
// Each ratio is the median of per-run ratios, the two sides timed back to
// back under the same load. The clips (make_bench_clips, shared with
// bench_lumagrab) are made once and cached in the build tree.
// Usage: bench_framegrab [runs]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using Run = sysmedia_bench::Measure;

Run run(const std::vector<std::string>& argv) {
  return sysmedia_bench::run(argv, sysmedia_bench::Stdout::kCount);
}

// Runs a and b back to back `runs` times, alternating which goes first, and
// returns the median of the ratios time(a) / time(b): each ratio is taken
// under the same load, which on a shared machine swings from run to run.
// The median times of both, and the last run of each, go to the outputs.
double paired(const std::vector<std::string>& a, const std::vector<std::string>& b, int runs,
              double* a_time, double* b_time, Run* a_last, Run* b_last) {
  std::vector<double> ratios, a_times, b_times;
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      *a_last = run(a);
      *b_last = run(b);
    } else {
      *b_last = run(b);
      *a_last = run(a);
    }
    ratios.push_back(a_last->wall / b_last->wall);
    a_times.push_back(a_last->wall);
    b_times.push_back(b_last->wall);
  }
  *a_time = sysmedia_bench::median(a_times);
  *b_time = sysmedia_bench::median(b_times);
  return sysmedia_bench::median(ratios);
}

struct Clip {
  std::string name;
  std::string path;
  int width, height;  // the output size, upright
  long long samples;  // at 1 fps
  double nearby_goal;
};

std::vector<std::string> floor_of(const Clip& clip) {
  return {"ffmpeg", "-nostdin", "-v", "error", "-i", clip.path, "-f", "null", "-"};
}

std::vector<std::string> grab(const Clip& clip, const char* cap, bool exact) {
  std::vector<std::string> argv = {FRAMEGRAB_PATH, clip.path, std::to_string(clip.width),
                                   std::to_string(clip.height), "1", cap};
  if (exact) argv.push_back("exact");
  return argv;
}

void measure(const Clip& clip, int runs) {
  const long long record = 3LL * clip.width * clip.height;
  std::printf("%s, %dx%d at 1 fps\n", clip.name.c_str(), clip.width, clip.height);
  double ours = 0, floor = 0;
  Run last, floor_last;
  double ratio = paired(grab(clip, "0", true), floor_of(clip), runs, &ours, &floor, &last,
                        &floor_last);
  std::printf("  exact / floor          %6.3f (goal <= 1.0)   %7.3f s vs %7.3f s, %lld frames, status %d\n",
              ratio, ours, floor, last.bytes / record, last.status);
  ratio = paired(grab(clip, "5", true), floor_of(clip), runs, &ours, &floor, &last, &floor_last);
  std::printf("  exact cap 5 / floor    %6.3f                %7.3f s vs %7.3f s, %lld frames, status %d\n",
              ratio, ours, floor, last.bytes / record, last.status);
  ratio = paired(grab(clip, "0", false), floor_of(clip), runs, &ours, &floor, &last, &floor_last);
  bool complete = last.bytes == clip.samples * record && last.status == 0;
  std::printf("  nearby / floor         %6.3f (goal <= %.1f)   %7.3f s vs %7.3f s, %lld of %lld frames%s\n",
              ratio, clip.nearby_goal, ours, floor, last.bytes / record, clip.samples,
              complete ? "" : "  INCOMPLETE");
}

void compare_turned(const Clip& turned, const Clip& upright, int runs) {
  double a = 0, b = 0;
  Run a_last, b_last;
  double exact = paired(grab(turned, "0", true), grab(upright, "0", true), runs, &a, &b, &a_last,
                        &b_last);
  std::printf("turned / upright, exact   %6.3f (goal <= 1.03)  %7.3f s vs %7.3f s\n", exact, a, b);
  double nearby = paired(grab(turned, "0", false), grab(upright, "0", false), runs, &a, &b,
                         &a_last, &b_last);
  std::printf("turned / upright, nearby  %6.3f (goal <= 1.03)  %7.3f s vs %7.3f s\n", nearby, a, b);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  sysmedia_bench::BenchClips clips;
  if (!sysmedia_bench::make_bench_clips(BENCH_CLIP_DIR, &clips)) return 1;
  const std::string& h264 = clips.h264;
  const std::string& turned = clips.turned;
  const std::string& hevc = clips.hevc;

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("bench_framegrab: medians of %d paired runs (ratios taken run by run)\n", runs);
  const Clip upright{"H.264 1920x1080 60 s", h264, 320, 180, 60, 0.1};
  const Clip rotated{"H.264 1920x1080 60 s turned 90", turned, 180, 320, 60, 0.1};
  const Clip uhd{"HEVC 3840x2160 10 s", hevc, 320, 180, 10, 0.2};
  measure(upright, runs);
  measure(rotated, runs);
  compare_turned(rotated, upright, runs);
  measure(uhd, runs);

  // Transport streams hold no index: exact sampling must find the key frames
  // itself and seek, not decode up to the last sample. Six samples of a
  // 300 s 720p clip, against decoding it all, beside the same stream in MP4.
  const std::string dir = BENCH_CLIP_DIR;
  const std::string long_mp4 = dir + "/h264_720p_300s.mp4";
  const std::string long_ts = dir + "/h264_720p_300s.ts";
  const std::string prores = dir + "/prores_2160p_10s.mov";
  if (!sysmedia_bench::make_clip(long_mp4, {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=300",
                                            "-vf", "noise=alls=10:allf=t", "-c:v", "libx264",
                                            "-preset", "veryfast", "-g", "60", "-keyint_min", "60",
                                            "-sc_threshold", "0", "-pix_fmt", "yuv420p"}) ||
      !sysmedia_bench::make_clip(long_ts, {"-i", long_mp4, "-c", "copy", "-f", "mpegts"}) ||
      !sysmedia_bench::make_clip(prores, {"-f", "lavfi", "-i", "testsrc2=s=3840x2160:r=30:d=10",
                                          "-c:v", "prores_ks", "-pix_fmt", "yuv422p10le"})) {
    return 1;
  }
  for (const std::string& clip : {long_ts, long_mp4}) {
    const Clip six{"", clip, 320, 180, 6, 0};
    std::vector<std::string> exact = {FRAMEGRAB_PATH, clip, "320", "180", "0.02", "0", "exact"};
    double ours = 0, floor = 0;
    Run last, floor_last;
    double ratio = paired(exact, floor_of(six), runs, &ours, &floor, &last, &floor_last);
    std::printf("%-20s exact, 6 samples / floor %6.3f (goal <= 0.15)  %7.3f s vs %7.3f s, %lld frames, status %d\n",
                clip.substr(clip.rfind('/') + 1).c_str(), ratio, ours, floor,
                last.bytes / (320 * 180 * 3), last.status);
    // What finding the key frames costs: one nearby sample reads every
    // packet of a transport stream (demuxing only) and decodes one picture.
    std::vector<std::string> one = {FRAMEGRAB_PATH, clip, "320", "180", "1", "1"};
    ratio = paired(one, floor_of(six), runs, &ours, &floor, &last, &floor_last);
    std::printf("%-20s nearby, 1 sample / floor %6.3f                 %7.3f s vs %7.3f s\n",
                clip.substr(clip.rfind('/') + 1).c_str(), ratio, ours, floor);
  }
  // Every ProRes frame is a key frame: exact sampling is nearby sampling
  // with the frame shown at each time.
  {
    const Clip uhd_prores{"ProRes 422 3840x2160 10 s", prores, 320, 180, 10, 0.2};
    measure(uhd_prores, runs);
    double exact = 0, nearby = 0;
    Run exact_last, nearby_last;
    double ratio = paired(grab(uhd_prores, "0", true), grab(uhd_prores, "0", false), runs, &exact,
                          &nearby, &exact_last, &nearby_last);
    std::printf("ProRes exact / nearby     %6.3f (goal <= 1.2)  %7.3f s vs %7.3f s\n", ratio,
                exact, nearby);
  }

  // The same 4K 10-bit stream tagged PQ and, bit-stream filtered, BT.709.
  const std::string pq = dir + "/hevc10_2160p_4s_pq.mp4";
  const std::string sdr = dir + "/hevc10_2160p_4s_sdr.mp4";
  const std::string mxf = dir + "/avc_intra_1080i_2s.mxf";
  if (!sysmedia_bench::make_clip(
          pq, {"-f", "lavfi", "-i", "testsrc2=s=3840x2160:r=30:d=4", "-vf",
               "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=smpte2084:p=bt2020:m=bt2020nc:r=tv:"
               "npl=400,format=yuv420p10le", "-c:v",
               "libx265", "-preset", "ultrafast", "-x265-params",
               "keyint=30:min-keyint=30:scenecut=0:log-level=error:colorprim=bt2020:"
               "transfer=smpte2084:colormatrix=bt2020nc:max-cll=1000,400",
               "-tag:v", "hvc1"}) ||
      !sysmedia_bench::make_clip(
          sdr, {"-i", pq, "-c", "copy", "-bsf:v",
                "hevc_metadata=colour_primaries=1:transfer_characteristics=1:"
                "matrix_coefficients=1"}) ||
      !sysmedia_bench::make_clip(
          mxf, {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=2", "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv422p10le", "-x264-params",
                "keyint=1"})) {
    return 1;
  }
  std::printf("HEVC 10-bit 3840x2160 4 s PQ vs the same tagged BT.709, 320x180 at 5 fps\n");
  for (bool exact : {true, false}) {
    double a = 0, b = 0;
    Run a_last, b_last;
    auto at_five = [exact](const std::string& clip) {
      std::vector<std::string> command = {FRAMEGRAB_PATH, clip, "320", "180", "5", "0"};
      if (exact) command.push_back("exact");
      return command;
    };
    const double ratio = paired(at_five(pq), at_five(sdr), runs, &a, &b, &a_last, &b_last);
    std::printf("  tone-mapped / plain, %-6s %6.3f  %7.3f s vs %7.3f s, %lld frames, status %d\n",
                exact ? "exact" : "nearby", ratio, a, b, a_last.bytes / (3LL * 320 * 180),
                a_last.status);
  }

  // The size mode takes milliseconds: more runs for a steady median.
  const int quick_runs = std::max(11, runs * 5);
  for (const std::string& clip : {h264, turned, hevc, mxf}) {
    double size = 0, probe = 0;
    Run size_last, probe_last;
    double ratio = paired({FRAMEGRAB_PATH, "--size", clip, "640"},
                          {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height:stream_side_data=rotation", "-of", "csv=p=0",
                           clip},
                          quick_runs, &size, &probe, &size_last, &probe_last);
    std::printf("size mode / ffprobe %-36s %6.3f (goal <= 0.5)  %6.1f ms vs %6.1f ms\n",
                clip.substr(clip.rfind('/') + 1).c_str(), ratio, size * 1e3, probe * 1e3);
  }
  return 0;
}
