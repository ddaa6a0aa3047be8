/*
 * Checks how command-line text becomes overlay settings, by running the whole parser on short
 * argument lists. The `parse` helper supplies the program name, so each case lists only the
 * arguments a user would type. The two tables pair a text with the value its field should end up
 * with; a rejected text is recognised by the field keeping its default.
 */
#include "shield/overlay_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavro::shield {
namespace {

OverlayArgs parse(std::vector<const char*> args) {
  // The parser starts at `argv[1]`, so without this entry every argument would land one position
  // early.
  args.insert(args.begin(), "tavro-shield");
  return parseOverlayArgs(static_cast<int>(args.size()), args.data());
}

TEST(OverlayArgs, DefaultsWithNoArguments) {
  const OverlayArgs args = parse({});
  EXPECT_EQ(args.watchPid, 0);
  EXPECT_EQ(args.maxSeconds, 900);
  EXPECT_EQ(args.label, "Tavro is working in Premiere. Hands off until this goes away.");
  EXPECT_EQ(args.stopFile, "");
}

TEST(OverlayArgs, WatchPid) {
  struct Case {
    const char* text;
    int32_t expected;
    const char* why;
  };
  // Rejected rows expect 0 because that is the default; the two limit rows and their neighbours
  // one step beyond pin the range check.
  const Case cases[] = {
      {"4242", 4242, "plain digits"},
      {"+17", 17, "a plus sign"},
      {"-5", -5, "a minus sign (parsed, never watched)"},
      {"0", 0, "zero"},
      {"007", 7, "leading zeros"},
      {"2147483647", 2147483647, "the largest 32-bit value"},
      {"-2147483648", -2147483647 - 1, "the smallest 32-bit value"},
      {"2147483648", 0, "beyond 32 bits"},
      {"-2147483649", 0, "below 32 bits"},
      {"99999999999999999999999", 0, "far beyond 64 bits"},
      {"abc", 0, "letters"},
      {"", 0, "empty"},
      {" 5", 0, "a leading space"},
      {"5 ", 0, "a trailing space"},
      {"+", 0, "a sign alone"},
      {"+-5", 0, "two signs"},
      {"12a", 0, "trailing letters"},
      {"0x10", 0, "hexadecimal"},
      {"1e3", 0, "exponent form"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse({c.text}).watchPid, c.expected) << c.why << ": \"" << c.text << "\"";
  }
}

TEST(OverlayArgs, MaxSeconds) {
  struct Case {
    const char* text;
    double expected;
    const char* why;
  };
  // Here the default is 900, so a parsed 0 or -5 can't be mistaken for a rejected text.
  const Case cases[] = {
      {"30", 30, "an integer"},
      {"0", 0, "zero"},
      {"-5", -5, "negative"},
      {"2.5", 2.5, "a fraction"},
      {"1e2", 100, "exponent form"},
      {"+7", 7, "a plus sign"},
      {".5", 0.5, "no integer part"},
      {"0x10", 16, "hexadecimal, as strtod reads it"},
      {"inf", INFINITY, "infinity"},
      {"1e999", INFINITY, "out of range reads as infinity"},
      {"abc", 900, "letters"},
      {"", 900, "empty"},
      {" 30", 900, "a leading space"},
      {"\t30", 900, "a leading tab"},
      {"30 ", 900, "a trailing space"},
      {"30s", 900, "a unit"},
      {"1,5", 900, "a decimal comma"},
  };
  for (const Case& c : cases) {
    // Arguments are positional: the leading "0" fills the process slot so the text under test
    // arrives as `argv[2]`.
    EXPECT_EQ(parse({"0", c.text}).maxSeconds, c.expected) << c.why << ": \"" << c.text << "\"";
  }
  // NaN compares unequal even to itself, so these two can't be rows of the table.
  EXPECT_TRUE(std::isnan(parse({"0", "nan"}).maxSeconds));
  EXPECT_TRUE(std::isnan(parse({"0", "NAN"}).maxSeconds));
}

TEST(OverlayArgs, LabelAndStopFile) {
  // An empty argument still counts as given and replaces the default label.
  EXPECT_EQ(parse({"1", "2", ""}).label, "");
  EXPECT_EQ(parse({"1", "2", " Hands off "}).label, " Hands off ");
  EXPECT_EQ(parse({"1", "2", "x"}).stopFile, "");
  EXPECT_EQ(parse({"1", "2", "x", ""}).stopFile, "");
  EXPECT_EQ(parse({"1", "2", "x", "/tmp/stop"}).stopFile, "/tmp/stop");
  const OverlayArgs extra = parse({"1", "2", "x", "/tmp/stop", "ignored", "also"});
  EXPECT_EQ(extra.watchPid, 1);
  EXPECT_EQ(extra.maxSeconds, 2);
  EXPECT_EQ(extra.stopFile, "/tmp/stop");
}

}  // namespace
}  // namespace tavro::shield
