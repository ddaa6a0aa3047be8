/*
 * Checks the command-line parser and the two frame helpers against expected results. Each argument
 * list is tried as both tools, with an outcome for each, because audio is a command of just one of
 * them. The outcome shows in the returned status, in the message captured through a temporary file
 * and, when the tool would run, in the parsed fields. The frame helpers are tested on their own,
 * with numbers at their limits.
 */
#include "args.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tools/testsupport/temp_dir.h"

namespace cliptool {
namespace {

// What a case expects of one tool.
enum class Expect { kRun, kUsage, kUnknown, kBadSize };

// One argument list and its outcome for each tool. Rows may stop early: the fields left out take
// the defaults below, which match what the parser leaves for an absent first or count.
struct Case {
  const char* why;
  std::vector<const char*> args;  // after the tool's name
  Expect crm;
  Expect braw;
  // Parsed fields, checked when the tool runs.
  Command command = Command::kInfo;
  uint32_t w = 0, h = 0;
  uint64_t first = 0, count = 0;
};

constexpr uint64_t kMax64 = UINT64_MAX;

// The size rows sit on the limits: 32768 x 8192 is exactly 2^28 pixels and passes, 32768 x 32768
// respects both sides but has 2^30 pixels, and 32769 fails by its side alone. "-320" is read as
// 4294966976, far above the largest side. The argument count is checked before the command word,
// which is why "bogus" alone gets the usage line.
const Case kCases[] = {
    {"nothing after the name", {}, Expect::kUsage, Expect::kUsage},
    {"the command alone: usage, the word is not checked first", {"gray"},
     Expect::kUsage, Expect::kUsage},
    {"an unknown word alone is still usage", {"bogus"}, Expect::kUsage,
     Expect::kUsage},
    {"info with its clip", {"info", "clip.crm"}, Expect::kRun, Expect::kRun,
     Command::kInfo},
    {"info ignores everything after the clip",
     {"info", "clip.crm", "x", "-5", "y", "z", "w", "v"}, Expect::kRun,
     Expect::kRun, Command::kInfo},
    {"capitalised command word", {"Info", "clip.crm"}, Expect::kUnknown,
     Expect::kUnknown},
    {"command word in capitals", {"GRAY", "clip", "320", "180"},
     Expect::kUnknown, Expect::kUnknown},
    {"unknown command word", {"frames", "clip", "320", "180"},
     Expect::kUnknown, Expect::kUnknown},
    {"gray with a width and no height is unknown, not bad size",
     {"gray", "clip", "1"}, Expect::kUnknown, Expect::kUnknown},
    {"rgb with the clip only", {"rgb", "clip"}, Expect::kUnknown,
     Expect::kUnknown},
    {"audio is a command of tavro-braw only", {"audio", "clip"},
     Expect::kUnknown, Expect::kRun, Command::kAudio},
    {"audio ignores everything after the clip", {"audio", "clip", "1", "2"},
     Expect::kUnknown, Expect::kRun, Command::kAudio},
    {"smallest size", {"gray", "clip", "2", "2"}, Expect::kRun, Expect::kRun,
     Command::kGray, 2, 2},
    {"width 1", {"gray", "clip", "1", "180"}, Expect::kBadSize,
     Expect::kBadSize},
    {"width 0", {"rgb", "clip", "0", "180"}, Expect::kBadSize,
     Expect::kBadSize},
    {"width of letters reads as 0", {"gray", "clip", "wide", "180"},
     Expect::kBadSize, Expect::kBadSize},
    {"height 1", {"gray", "clip", "320", "1"}, Expect::kBadSize,
     Expect::kBadSize},
    {"negative width reads as a huge unsigned value",
     {"gray", "clip", "-320", "180"}, Expect::kBadSize, Expect::kBadSize},
    {"huge width", {"rgb", "clip", "4000000000", "180"}, Expect::kBadSize,
     Expect::kBadSize},
    {"width past the largest side", {"gray", "clip", "32769", "2"},
     Expect::kBadSize, Expect::kBadSize},
    {"both sides at the largest: too many pixels",
     {"gray", "clip", "32768", "32768"}, Expect::kBadSize, Expect::kBadSize},
    {"largest picture accepted", {"rgb", "clip", "32768", "8192"},
     Expect::kRun, Expect::kRun, Command::kRgb, 32768, 8192},
    {"atoi reading: blanks, sign, trailing letters",
     {"gray", "clip", "  +320", "180px"}, Expect::kRun, Expect::kRun,
     Command::kGray, 320, 180},
    {"first and count", {"rgb", "clip", "320", "180", "10", "5"}, Expect::kRun,
     Expect::kRun, Command::kRgb, 320, 180, 10, 5},
    {"first without count", {"rgb", "clip", "320", "180", "7"}, Expect::kRun,
     Expect::kRun, Command::kRgb, 320, 180, 7, 0},
    {"first and count as strtoull reads them",
     {"gray", "clip", "320", "180", " 12abc", "junk"}, Expect::kRun,
     Expect::kRun, Command::kGray, 320, 180, 12, 0},
    {"strtoull wraps a negative number",
     {"gray", "clip", "320", "180", "-1", "18446744073709551615"},
     Expect::kRun, Expect::kRun, Command::kGray, 320, 180, kMax64, kMax64},
    {"strtoull saturates out of range",
     {"gray", "clip", "320", "180", "99999999999999999999999", "3"},
     Expect::kRun, Expect::kRun, Command::kGray, 320, 180, kMax64, 3},
    {"arguments after count are ignored",
     {"gray", "clip", "4", "4", "1", "2", "extra", "more"}, Expect::kRun,
     Expect::kRun, Command::kGray, 4, 4, 1, 2},
};

struct Tool {
  const char* name;
  bool has_audio;
  const char* usage;
};
// The usage lines are spelled out whole, so a change of wording in the parser fails the test.
const Tool kTools[] = {
    {"tavro-crm", false, "usage: tavro-crm info|gray|rgb <clip> [w h [first count]]\n"},
    {"tavro-braw", true,
     "usage: tavro-braw info|gray|rgb|audio <clip> [w h [first count]]\n"},
};

using tavro::testsupport::read_all;

TEST(ParseArgs, TableOfCasesForBothTools) {
  for (const Tool& tool : kTools) {
    for (const Case& c : kCases) {
      // Puts the tool and the row into a failure report, as one loop runs them all.
      SCOPED_TRACE(std::string(tool.name) + ": " + c.why);
      std::vector<std::string> words{tool.name};
      words.insert(words.end(), c.args.begin(), c.args.end());
      // Pointers are gathered only once `words` has stopped growing, since growth could move the
      // strings they point to.
      std::vector<char*> argv;
      for (auto& word : words) argv.push_back(word.data());
      // As in main, a null pointer ends the vector and is not counted in argc.
      argv.push_back(nullptr);
      FILE* err = std::tmpfile();
      ASSERT_NE(err, nullptr);
      Args args;
      const std::optional<int> status =
          parse_args(tool.name, tool.has_audio,
                     static_cast<int>(words.size()), argv.data(), err, &args);
      // Has to come before fclose, which deletes the temporary file.
      const std::string message = read_all(err);
      std::fclose(err);

      const Expect expect = tool.has_audio ? c.braw : c.crm;
      switch (expect) {
        case Expect::kRun:
          // Stops the test on a refusal, as the fields below are complete only after a successful
          // parse.
          ASSERT_FALSE(status.has_value());
          EXPECT_EQ(message, "");
          EXPECT_EQ(args.command, c.command);
          // Compares addresses, not text: clip has to be the caller's own argv[2], not a copy.
          EXPECT_EQ(args.clip, argv[2]);
          // info and audio return before the size and frame numbers are read, so these are
          // compared for gray and rgb alone.
          if (c.command == Command::kGray || c.command == Command::kRgb) {
            EXPECT_EQ(args.gray, c.command == Command::kGray);
            EXPECT_EQ(args.w, c.w);
            EXPECT_EQ(args.h, c.h);
            EXPECT_EQ(args.first, c.first);
            EXPECT_EQ(args.count, c.count);
          }
          break;
        case Expect::kUsage:
          // The number is written out instead of kExitUsage, so renumbering the enum would be
          // noticed.
          EXPECT_EQ(status, std::optional<int>(2));
          EXPECT_EQ(message, tool.usage);
          break;
        case Expect::kUnknown:
          EXPECT_EQ(status, std::optional<int>(2));
          EXPECT_EQ(message, std::string(tool.name) + ": unknown command\n");
          break;
        case Expect::kBadSize:
          EXPECT_EQ(status, std::optional<int>(2));
          EXPECT_EQ(message, std::string(tool.name) + ": bad size\n");
          break;
      }
    }
  }
}

// The run is half-open: first 3 with count 4 ends at 7, one past its last frame. For 3 and 7 the
// count equals the 10 - 3 frames left, so the end is the frame count. With the largest count, 3 +
// count would wrap around to 2, which comparing with the frames left avoids.
TEST(SelectRun, EndOfTheRun) {
  struct {
    uint64_t first, count, frame_count;
    bool runs;
    uint64_t end;
  } const cases[] = {
      {0, 0, 10, true, 10},         // count 0: to the last frame
      {3, 4, 10, true, 7},          // inside the clip
      {3, 7, 10, true, 10},         // ends exactly at the last frame
      {3, 100, 10, true, 10},       // reaches past the last frame
      {3, kMax64, 10, true, 10},    // first + count would wrap around
      {9, 1, 10, true, 10},         // the last frame alone
      {10, 0, 10, false, 0},        // first equal to the frame count
      {kMax64, 5, 10, false, 0},    // first far past the end
      {0, 1, 0, false, 0},          // a clip without frames
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << "+" << c.count << " of "
                                      << c.frame_count);
    uint64_t end = 0;
    EXPECT_EQ(select_run(c.first, c.count, c.frame_count, &end), c.runs);
    // select_run leaves *end alone when it returns false, so there is no result to compare.
    if (c.runs) {
      EXPECT_EQ(end, c.end);
    }
  }
}

// 320 x 180 is 57600 pixels, at one byte each for gray and three for rgb. The last check takes the
// largest accepted picture, whose rgb record is 805306368 bytes.
TEST(RecordSize, GrayAndRgb) {
  EXPECT_EQ(record_size(320, 180, true), 57600u);
  EXPECT_EQ(record_size(320, 180, false), 172800u);
  EXPECT_EQ(record_size(32768, 8192, false), size_t{3} << 28);
}

}  // namespace
}  // namespace cliptool
