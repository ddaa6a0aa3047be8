/*
 * Runs the command-line parser and the clip-free arithmetic over tables of inputs, with no media
 * file opened. Argument lists go through a helper that supplies the program path, and the tests
 * then look at the resulting mode and fields. The number parser, size rounding, sample count and
 * tick conversion are also called directly, so their edge values can be checked apart from the
 * parser's own refusals.
 */
#include "sysmedia/framegrab_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sysmedia {
namespace {

// Puts a program path in front, so a table's first entry lands in argv[1]. The returned file
// pointer outlives the local vector because it points at the caller's string, not into the vector.
FramegrabArgs parse(std::vector<const char*> args) {
  args.insert(args.begin(), "tavro-framegrab");
  return parse_framegrab_args(static_cast<int>(args.size()), args.data());
}

TEST(FramegrabArgs, ModeSelection) {
  struct Case {
    std::vector<const char*> args;
    FramegrabMode mode;
    const char* why;
  };
  // Argument count, number syntax and range are each varied here. The 100000 x 100000 row parses
  // as integers but exceeds the side limit of 16384, and "--size" with four arguments shows that
  // the mode depends on the count as well as the word.
  const Case cases[] = {
      {{"--size", "clip", "640"}, FramegrabMode::kSize, "size mode"},
      {{"--size", "clip", "+640"}, FramegrabMode::kSize, "a plus sign is allowed"},
      {{"--size", "clip", "0"}, FramegrabMode::kUsage, "maxw must be above 0"},
      {{"--size", "clip", "-5"}, FramegrabMode::kUsage, "negative maxw"},
      {{"--size", "clip", "64px"}, FramegrabMode::kUsage, "trailing letters"},
      {{"--size", "clip"}, FramegrabMode::kUsage, "two arguments"},
      {{"--Size", "clip", "640"}, FramegrabMode::kUsage, "three arguments, not --size"},
      {{"clip", "320", "180"}, FramegrabMode::kUsage, "three arguments without fps"},
      {{"clip", "320", "180", "1"}, FramegrabMode::kSample, "four arguments"},
      {{"clip", "320", "180", "1", "5"}, FramegrabMode::kSample, "five"},
      {{"clip", "320", "180", "1", "5", "exact"}, FramegrabMode::kSample, "six"},
      {{"clip", "320", "180", "1", "5", "exact", "x"}, FramegrabMode::kUsage, "seven"},
      {{"clip", " 320", "180", "1"}, FramegrabMode::kUsage, "w with a leading space"},
      {{"clip", "320", "18.0", "1"}, FramegrabMode::kUsage, "h with a decimal point"},
      {{"clip", "320", "", "1"}, FramegrabMode::kUsage, "empty h"},
      {{"clip", "+", "180", "1"}, FramegrabMode::kUsage, "a sign alone"},
      {{"clip", "99999999999999999999", "180", "1"}, FramegrabMode::kUsage, "beyond 64 bits"},
      {{"clip", "0", "180", "1"}, FramegrabMode::kUsage, "no pixels to write"},
      {{"clip", "320", "-180", "1"}, FramegrabMode::kUsage, "negative height"},
      {{"clip", "100000", "100000", "1"}, FramegrabMode::kUsage, "a picture too large"},
      {{"--size", "320", "180", "1"}, FramegrabMode::kSample, "four arguments: --size is a file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.args).mode, c.mode) << c.why;
  }
}

// Separates syntax from range: -1 and infinity are valid numbers to parse_fps, and refusing a rate
// that is not above 0 is left to parse_framegrab_args.
TEST(FramegrabArgs, FpsForms) {
  struct Case {
    const char* text;
    bool parses;
    double value;
    const char* why;
  };
  const Case cases[] = {
      {"1", true, 1, "integer"},
      {"0.5", true, 0.5, "decimal"},
      {"5e-1", true, 0.5, "exponent"},
      {"+2", true, 2, "plus sign"},
      {"-1", true, -1, "negative parses; the caller refuses it"},
      {"0x1p-1", true, 0.5, "hexadecimal floating point"},
      {"inf", true, INFINITY, "infinity parses"},
      {" 1", false, 0, "leading space"},
      {"\t1", false, 0, "leading tab"},
      {"\n1", false, 0, "leading line feed"},
      {"1 ", false, 0, "trailing space"},
      {"1fps", false, 0, "trailing letters"},
      {"", false, 0, "empty"},
      {"abc", false, 0, "not a number"},
      {"1,5", false, 0, "a comma is not the decimal point"},
  };
  for (const Case& c : cases) {
    double fps = 0;
    EXPECT_EQ(parse_fps(c.text, &fps), c.parses) << c.why;
    // The value is compared only on success, since parse_fps leaves its output untouched when it
    // fails.
    if (c.parses) {
      EXPECT_EQ(fps, c.value) << c.why;
    }
  }
  // NaN is unequal even to itself, so it cannot be a row in the table and needs isnan.
  double fps = 0;
  ASSERT_TRUE(parse_fps("nan", &fps));
  EXPECT_TRUE(std::isnan(fps));
}

TEST(FramegrabArgs, FpsMustBeAboveZero) {
  EXPECT_EQ(parse({"clip", "32", "18", "0"}).mode, FramegrabMode::kUsage);
  EXPECT_EQ(parse({"clip", "32", "18", "-1"}).mode, FramegrabMode::kUsage);
  EXPECT_EQ(parse({"clip", "32", "18", "nan"}).mode, FramegrabMode::kUsage);
  EXPECT_EQ(parse({"clip", "32", "18", "5e-1"}).fps, 0.5);
}

// The optional arguments are lenient where the required ones are strict: a bad cap means no cap,
// and a sixth argument other than "exact" leaves the flag false.
TEST(FramegrabArgs, MaxPicsAndExact) {
  struct Case {
    std::vector<const char*> args;
    int64_t max_pics;
    bool exact;
    const char* why;
  };
  const Case cases[] = {
      {{"clip", "32", "18", "1"}, 0, false, "absent: no cap"},
      {{"clip", "32", "18", "1", "5"}, 5, false, "a cap"},
      {{"clip", "32", "18", "1", "+5"}, 5, false, "plus sign"},
      {{"clip", "32", "18", "1", "0"}, 0, false, "zero: no cap"},
      {{"clip", "32", "18", "1", "-3"}, 0, false, "negative: no cap"},
      {{"clip", "32", "18", "1", ""}, 0, false, "empty: no cap"},
      {{"clip", "32", "18", "1", "five"}, 0, false, "not a number: no cap"},
      {{"clip", "32", "18", "1", "5x"}, 0, false, "trailing letters: no cap"},
      {{"clip", "32", "18", "1", "5", "exact"}, 5, true, "exact"},
      {{"clip", "32", "18", "1", "", "exact"}, 0, true, "exact without a cap"},
      {{"clip", "32", "18", "1", "5", "Exact"}, 5, false, "case matters"},
      {{"clip", "32", "18", "1", "5", "exact "}, 5, false, "trailing space"},
  };
  for (const Case& c : cases) {
    FramegrabArgs args = parse(c.args);
    // Checking the mode first proves that the odd value was accepted, not that the defaults
    // survived a usage error.
    ASSERT_EQ(args.mode, FramegrabMode::kSample) << c.why;
    EXPECT_EQ(args.max_pics, c.max_pics) << c.why;
    EXPECT_EQ(args.exact, c.exact) << c.why;
  }
}

TEST(FramegrabSize, Examples) {
  struct Case {
    double width, height;
    int64_t max_width;
    int64_t out_width, out_height;
  };
  // For 1080 x 1920 at 640 the half height is 568.89, which rounds to 569 and doubles to 1138. A
  // width of 853 or 853.33 becomes 852, the even number below. A maximum of 1 gives width 0, and
  // the height is then raised to its minimum of 2.
  const Case cases[] = {
      {1920, 1080, 640, 640, 360},  {1080, 1920, 640, 640, 1138}, {1440, 1080, 2000, 1440, 1080},
      {853, 480, 1000, 852, 480},   {720, 576, 640, 640, 512},    {1920, 1080, 1, 0, 2},
      {853.33, 480, 1000, 852, 480}, {768, 576, 640, 640, 480},
  };
  for (const Case& c : cases) {
    FrameSize size = size_for_max_width(c.width, c.height, c.max_width);
    EXPECT_EQ(size.width, c.out_width) << c.width << "x" << c.height << " at " << c.max_width;
    EXPECT_EQ(size.height, c.out_height) << c.width << "x" << c.height << " at " << c.max_width;
  }
}

TEST(FramegrabSamples, Counts) {
  struct Case {
    double fps, seconds;
    int64_t max_pics, count;
  };
  // Fractions are dropped, so 0.1 fps over 25 s gives 2.5 and then 2. Products below 1 still yield
  // one sample, which also covers 30 times 1/30 should it fall just short of 1. A cap of 50 above
  // the count and a cap of -1 both change nothing.
  const Case cases[] = {
      {2, 10, 0, 20}, {2, 10, 5, 5}, {1, 0.3, 0, 1}, {0.1, 25, 0, 2},
      {2, 10, 50, 20}, {1, 1.5, 0, 1}, {30, 1.0 / 30, 0, 1}, {2, 10, -1, 20},
  };
  for (const Case& c : cases) {
    int64_t count = 0;
    ASSERT_TRUE(sample_count(c.fps, c.seconds, c.max_pics, &count));
    EXPECT_EQ(count, c.count) << c.fps << " fps over " << c.seconds << " s";
  }
  int64_t count = 0;
  EXPECT_FALSE(sample_count(INFINITY, 10, 0, &count));
  // The product 1e19 is past the signed 64-bit limit of about 9.22e18, whereas 1e18 in the last
  // call fits and is then capped to 5.
  EXPECT_FALSE(sample_count(1e18, 10, 0, &count));
  // The range is checked before the cap is applied, so the overflow to infinity is refused
  // although only 5 samples were wanted.
  EXPECT_FALSE(sample_count(1e300, 1e300, 5, &count)) << "even with a cap";
  EXPECT_TRUE(sample_count(1e17, 10, 5, &count));
  EXPECT_EQ(count, 5);
}

// Each time is index / fps x 600, so sample 19 at 2 fps is 9.5 x 600 = 5700. Rounding to the
// nearest tick instead of truncating is what turns 85.71 into 86.
TEST(FramegrabSamples, TimesInTicks) {
  EXPECT_EQ(sample_ticks(0, 2), 0);
  EXPECT_EQ(sample_ticks(19, 2), 5700);   // 9.5 s
  EXPECT_EQ(sample_ticks(1, 0.1), 6000);  // 10 s
  EXPECT_EQ(sample_ticks(1, 7), 86);      // 85.71 ticks rounds to 86
  EXPECT_EQ(sample_ticks(3, 1200), 2);    // 1.5 ticks rounds away from zero
}

}  // namespace
}  // namespace sysmedia
