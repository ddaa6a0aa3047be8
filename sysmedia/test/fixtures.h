// Test clips made with the `ffmpeg` program, and a runner for the tools.
//
// Clips are made on first use into a folder of the build tree (one per test
// binary, fixed at compile time), under a name that carries a hash of the
// recipe, so a changed recipe makes a new file. Each file is written to a
// temporary name and renamed into place, so test processes running in
// parallel may make the same clip at once.
#ifndef TAVRO_SYSMEDIA_TEST_FIXTURES_H_
#define TAVRO_SYSMEDIA_TEST_FIXTURES_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace sysmedia_test {

// A clip recipe: the `ffmpeg` arguments that make it, output path excluded.
struct Recipe {
  const char* name;       // file name stem, unique among recipes
  const char* extension;  // ".mp4", ".mkv", ...
  std::vector<std::string> args;
};

// Names a recipe in test output.
void PrintTo(const Recipe& recipe, std::ostream* out);

// The standard clips: testsrc2 pictures, 160x96, 20 frames at 25 fps unless
// the name says otherwise.
Recipe h264_mp4();        // H.264 with B-frames, MP4, index at the front
Recipe h264_long_mp4();   // as h264_mp4 but 40 frames (for cutting short)
Recipe h264_mkv();        // H.264, Matroska, 40 frames (for cutting short)
Recipe hevc_mkv();        // HEVC 8-bit, Matroska
Recipe hevc10_mkv();      // HEVC 10-bit, Matroska
Recipe h264_10bit_mp4();  // H.264 High 10, MP4
Recipe vp9_webm();        // VP9, WebM
Recipe av1_mp4();         // AV1 (libaom), MP4
Recipe prores_mov();      // ProRes 422 (10-bit 4:2:2), QuickTime
Recipe mpeg4_avi();       // MPEG-4 Part 2 with B-frames, AVI
Recipe mjpeg_avi();       // Motion JPEG (full-range yuvj420p), AVI
Recipe h264_full_mp4();   // H.264 tagged full range
Recipe rotated_mp4();     // H.264 with a 90-degree display rotation
Recipe vfr_mkv();         // H.264 at a variable frame rate
Recipe png_mov();         // PNG (RGB) in QuickTime
Recipe gif();             // GIF (palette)
Recipe audio_m4a();       // AAC sound only
// The video clips above, each expected to decode completely.
std::vector<Recipe> video_recipes();

// The folder that holds the clips (created when missing).
std::string fixture_dir();

// Returns the path of the clip made by `recipe`, making it when missing.
// Fails the calling test (ADD_FAILURE) and returns "" when ffmpeg fails.
std::string make_clip(const Recipe& recipe);

// A copy of the first `fraction` of `path`'s bytes, as a file next to it.
std::string truncated_copy(const std::string& path, double fraction);

// A file of `bytes` written under `name` in the fixture folder.
std::string write_file(const std::string& name, const std::string& bytes);

struct RunResult {
  int status = -1;         // exit status, or 128 + signal, or -1 when it could not run
  int term_signal = 0;     // the signal that ended it, if one did
  bool timed_out = false;  // killed after the time limit
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
};

struct RunOptions {
  double timeout_seconds = 120;
  // Close the read end of standard output at once: the program meets a
  // reader that has gone.
  bool close_stdout = false;
  // Hand the program its standard output in non-blocking mode and read it
  // slowly, so that the pipe is full most of the time.
  bool slow_nonblocking_stdout = false;
  // Start the program with no standard output descriptor at all.
  bool no_stdout = false;
};

// Runs `argv` (argv[0] is a path) with stdin from /dev/null, collecting
// standard output and standard error.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Path of the `ffmpeg` program (searched on PATH).
std::string ffmpeg_path();

// Runs the `ffmpeg` program with these arguments after "-nostdin -v error -y":
// no prompt, only errors on standard error, outputs overwritten.
RunResult run_ffmpeg(const std::vector<std::string>& args);

}  // namespace sysmedia_test

#endif  // TAVRO_SYSMEDIA_TEST_FIXTURES_H_
