// The command line of tavro-framegrab and the arithmetic that needs no clip:
// the size-mode rounding, the number of samples and their media times.
//
// Two modes (arguments after the program path):
//   --size <file> <maxw>                  print the aspect-keeping frame size
//   <file> <w> <h> <fps> [maxpics [exact]] stream RGB frames sampled at fps
// Anything else is a usage error: the caller writes the usage line and
// exits 2. All functions are pure and thread-safe.
#ifndef TAVRO_SYSMEDIA_FRAMEGRAB_ARGS_H_
#define TAVRO_SYSMEDIA_FRAMEGRAB_ARGS_H_

#include <cstdint>

namespace sysmedia {

inline constexpr char kFramegrabUsage[] = "usage: framegrab file w h fps\n";

enum class FramegrabMode { kUsage, kSize, kSample };

struct FramegrabArgs {
  FramegrabMode mode = FramegrabMode::kUsage;
  const char* file = nullptr;
  int64_t max_width = 0;  // size mode: maxw, above 0
  int64_t width = 0;      // sampling mode: output picture size, each 1 or more
  int64_t height = 0;
  double fps = 0;         // above 0 (possibly infinite)
  int64_t max_pics = 0;   // 0: no cap
  bool exact = false;     // the frame shown at each time, not any nearby one
};

// Reads the arguments, `argv[0]` being the program path. A width or height
// below 1, or a picture too large to allocate safely, is a usage error too.
FramegrabArgs parse_framegrab_args(int argc, const char* const* argv);

// The fps argument: the whole text as strtod reads it in the POSIX locale,
// not empty and not starting with white space. True iff it parses; the
// caller still checks that the value is above 0.
bool parse_fps(const char* text, double* fps);

struct FrameSize {
  int64_t width;
  int64_t height;
};

// The size mode's answer for a display size (both above 0) and maxw: the
// width truncated, capped at maxw and made even; the height that keeps the
// aspect, rounded to an even number of at least 2.
FrameSize size_for_max_width(double display_width, double display_height, int64_t max_width);

// The number of samples, floor(fps x seconds) but at least 1, capped by
// max_pics when that is 1 or more. False when fps x seconds does not fit a
// signed 64-bit integer (the caller answers with the usage line).
bool sample_count(double fps, double seconds, int64_t max_pics, int64_t* count);

// The media time of sample i, i / fps seconds, in ticks of 1/600 second
// rounded to the nearest tick.
int64_t sample_ticks(int64_t index, double fps);

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_FRAMEGRAB_ARGS_H_
