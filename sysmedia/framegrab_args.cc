/*
 * Turns the command line into a checked FramegrabArgs and does the size and sampling arithmetic.
 * Parsing starts from usage mode and switches to another mode only once the required arguments
 * have passed, so callers must look at the mode before using other fields. The arithmetic
 * functions rely on the positive values that parsing enforces, and guard their conversions from
 * double to integer where a value could be out of range.
 */
#include "sysmedia/framegrab_args.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>

#include "sysmedia/strict_int.h"

namespace sysmedia {

namespace {

// Larger pictures than any clip holds; beyond it a record would not fit
// comfortably in memory.
constexpr int64_t kMaxPictureSide = 1 << 14;

// strtod skips these characters by itself, so parse_fps has to refuse them first.
bool is_strtod_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool parse_fps(const char* text, double* fps) {
  if (text == nullptr || text[0] == '\0' || is_strtod_space(text[0])) return false;
  // The POSIX locale, whatever the environment says, so "0.5" always reads
  // the same.
  static const locale_t posix = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  if (posix == static_cast<locale_t>(0)) return false;
  char* end = nullptr;
  double value = strtod_l(text, &end, posix);
  // The first test catches text with no number at all, the second anything left after it, such as
  // "1fps".
  if (end == text || *end != '\0') return false;
  *fps = value;
  return true;
}

FramegrabArgs parse_framegrab_args(int argc, const char* const* argv) {
  FramegrabArgs args;
  const int count = argc - 1;
  // The count is part of the test: with four arguments, "--size" is taken as a file name in
  // sampling mode.
  if (count == 3 && std::strcmp(argv[1], "--size") == 0 &&
      parse_strict_int(argv[3], &args.max_width) && args.max_width > 0) {
    args.mode = FramegrabMode::kSize;
    args.file = argv[2];
    return args;
  }
  if (count < 4 || count > 6) return args;
  if (!parse_strict_int(argv[2], &args.width) || !parse_strict_int(argv[3], &args.height)) {
    return args;
  }
  // Written as a negation so that NaN, which fails every comparison, is refused along with zero
  // and negative rates.
  if (!parse_fps(argv[4], &args.fps) || !(args.fps > 0)) return args;
  if (args.width < 1 || args.height < 1 || args.width > kMaxPictureSide ||
      args.height > kMaxPictureSide) {
    return args;
  }
  // A malformed or non-positive cap is not an error; it leaves max_pics at 0, meaning no cap.
  if (count >= 5) {
    int64_t cap = 0;
    if (parse_strict_int(argv[5], &cap) && cap > 0) args.max_pics = cap;
  }
  if (count == 6) args.exact = std::strcmp(argv[6], "exact") == 0;
  args.file = argv[1];
  args.mode = FramegrabMode::kSample;
  return args;
}

FrameSize size_for_max_width(double display_width, double display_height, int64_t max_width) {
  double truncated = std::trunc(display_width);
  // Comparing as doubles first means a huge display width is never cast to an integer.
  int64_t width = truncated < static_cast<double>(max_width) ? static_cast<int64_t>(truncated)
                                                             : max_width;
  width = width / 2 * 2;
  // Rounding half the height and doubling it gives an even result: 1920 x 1080 at 640 gives 180,
  // then 360.
  double half = display_height * static_cast<double>(width) / display_width * 0.5;
  int64_t height = static_cast<int64_t>(std::round(half)) * 2;
  if (height < 2) height = 2;
  return FrameSize{width, height};
}

bool sample_count(double fps, double seconds, int64_t max_pics, int64_t* count) {
  double product = std::floor(fps * seconds);
  // 2^63 is the first value a signed 64-bit integer cannot hold.
  if (!(product < 9223372036854775808.0)) return false;
  int64_t n = static_cast<int64_t>(product);
  if (n < 2) n = 1;
  if (max_pics >= 1 && max_pics < n) n = max_pics;
  *count = n;
  return true;
}

int64_t sample_ticks(int64_t index, double fps) {
  return std::llround(static_cast<double>(index) / fps * 600.0);
}

}  // namespace sysmedia
