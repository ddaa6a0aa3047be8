// End-to-end tests of tavro-lumagrab: the program run on clips made with the
// ffmpeg program, its output compared with ffmpeg's own luma.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sysmedia/lumagrab.h"
#include "sysmedia/test/fixtures.h"

namespace {

using sysmedia_test::Recipe;
using sysmedia_test::RunOptions;
using sysmedia_test::RunResult;
using sysmedia_test::make_clip;
using sysmedia_test::run_program;

const char kUsage[] = "usage: lumagrab file w h\n";

RunResult lumagrab(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> argv = {LUMAGRAB_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

// The full-range level of an 8-bit video-range luma level, in integers:
// (level - 16) * 255 / 219, halves rounded up, within 0 .. 255.
int full_range_level(int level) {
  if (level <= 16) return 0;
  const int full = ((level - 16) * 510 + 219) / 438;
  return full > 255 ? 255 : full;
}

// ffmpeg's own answer: the stored picture (no rotation), every frame as
// decoded, shrunk with its area filter to w x h video-range yuv420p, its Y
// plane expanded to full range by full_range_level.
std::vector<std::string> peer_frames(const std::string& clip, int w, int h) {
  RunResult peer = run_program(
      {sysmedia_test::ffmpeg_path(), "-nostdin", "-v", "error", "-noautorotate", "-i", clip,
       "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
       "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=area:out_range=tv",
       "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"});
  EXPECT_EQ(peer.status, 0) << peer.err;
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t record = luma + 2 * (static_cast<size_t>(w / 2) * (h / 2));
  std::vector<std::string> frames;
  for (size_t at = 0; at + record <= peer.out.size(); at += record) {
    std::string frame = peer.out.substr(at, luma);
    for (char& byte : frame) byte = static_cast<char>(full_range_level(static_cast<uint8_t>(byte)));
    frames.push_back(frame);
  }
  return frames;
}

double mean_absolute_difference(const std::string& a, const std::string& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sum += std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) -
                    static_cast<int>(static_cast<uint8_t>(b[i])));
  }
  return sum / static_cast<double>(a.size());
}

// Every supported codec and container decodes completely, frame for frame as
// ffmpeg decodes it, and each frame matches ffmpeg's luma.
class EveryClip : public testing::TestWithParam<Recipe> {};

TEST_P(EveryClip, MatchesFfmpegFrameForFrame) {
  const int w = 64;
  const int h = 36;
  std::string clip = make_clip(GetParam());
  ASSERT_FALSE(clip.empty());
  RunResult run = lumagrab({clip, std::to_string(w), std::to_string(h)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::vector<std::string> expected = peer_frames(clip, w, h);
  ASSERT_GE(expected.size(), 10u);
  ASSERT_EQ(run.out.size(), expected.size() * w * h);
  for (size_t k = 0; k < expected.size(); ++k) {
    std::string frame = run.out.substr(k * w * h, w * h);
    EXPECT_LE(mean_absolute_difference(frame, expected[k]), 1.5) << "frame " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, EveryClip, testing::ValuesIn(sysmedia_test::video_recipes()),
                         [](const testing::TestParamInfo<Recipe>& param) {
                           std::string name = param.param.name;
                           name += param.param.extension;
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(Lumagrab, ArgumentErrorsGiveTheUsageLineOnly) {
  std::string clip = make_clip(sysmedia_test::h264_mp4());
  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {{clip, "64"}, "two arguments"},
      {{clip, "64", "36", "1"}, "four arguments"},
      {{}, "no arguments"},
      {{clip, " 64", "36"}, "leading space"},
      {{clip, "64px", "36"}, "trailing letters"},
      {{clip, "6.4", "36"}, "decimal point"},
      {{clip, "", "36"}, "empty"},
      {{clip, "-", "36"}, "sign alone"},
      {{clip, "64", "+"}, "h a sign alone"},
      {{clip, "0", "36"}, "zero width"},
      {{clip, "64", "-36"}, "negative height"},
      {{clip, "9223372036854775808", "36"}, "beyond 64 bits"},
      {{clip, "8193", "36"}, "wider than the largest frame"},
      {{clip, "64", "100000"}, "taller than the largest frame"},
  };
  for (const Case& c : cases) {
    RunResult run = lumagrab(c.args);
    EXPECT_EQ(run.status, 2) << c.why;
    EXPECT_EQ(run.err, kUsage) << c.why;
    EXPECT_EQ(run.out, "") << c.why;
  }
}

TEST(Lumagrab, PlusSignIsAccepted) {
  std::string clip = make_clip(sysmedia_test::h264_mp4());
  RunResult plain = lumagrab({clip, "64", "36"});
  RunResult signed_sizes = lumagrab({clip, "+64", "+036"});
  EXPECT_EQ(signed_sizes.status, 0);
  EXPECT_EQ(signed_sizes.out, plain.out);
}

TEST(Lumagrab, ClipsWithoutVideoGiveStatusThreeAndNoOutput) {
  const std::string dir = sysmedia_test::fixture_dir();
  struct Case {
    std::string path;
    const char* why;
  };
  const Case cases[] = {
      {dir + "/no-such-clip.mp4", "missing"},
      {sysmedia_test::write_file("notes.mp4", "These are not the frames you are looking for.\n"),
       "not media"},
      {sysmedia_test::write_file("empty.mov", ""), "empty"},
      {make_clip(sysmedia_test::audio_m4a()), "audio only"},
      {dir, "a folder"},
      {"/dev/zero", "a device that never ends"},
  };
  for (const Case& c : cases) {
    RunResult run = lumagrab({c.path, "64", "36"}, {.timeout_seconds = 30});
    EXPECT_FALSE(run.timed_out) << c.why;
    EXPECT_EQ(run.status, 3) << c.why;
    EXPECT_EQ(run.out, "") << c.why;
    EXPECT_EQ(run.err, "") << c.why;
  }
}

// Frame buffers the system will not give are a resource failure (status
// 3, nothing written), not an argument error. The limit on the data segment
// is the smallest that lets a run at 64 x 36 finish; at 8192 x 8192 the same
// run needs 128 MiB more for its two frame buffers.
TEST(Lumagrab, BuffersThatCannotBeHadMakeTheClipUnusable) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory counts against the data limit";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory counts against the data limit";
#endif
#endif
  const std::string clip = make_clip(sysmedia_test::h264_mp4());
  auto limited = [&clip](int mebibytes, const char* w, const char* h) {
    return run_program({"/bin/sh", "-c", "ulimit -d " + std::to_string(mebibytes * 1024) +
                                            " && exec \"$0\" \"$@\"",
                       LUMAGRAB_PATH, clip, w, h});
  };
  int limit = 0;
  for (int mebibytes = 64; mebibytes <= 1024 && limit == 0; mebibytes += 16) {
    if (limited(mebibytes, "64", "36").status == 0) limit = mebibytes;
  }
  ASSERT_GT(limit, 0) << "no limit up to 1 GiB lets a small run finish";
  const RunResult run = limited(limit, "8192", "8192");
  EXPECT_EQ(run.status, 3) << "at " << limit << " MiB";
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(Lumagrab, NamesAreFilesNotProtocols) {
  // "pipe:1" would otherwise be FFmpeg's standard output.
  RunResult run = lumagrab({"pipe:0", "8", "8"}, {.timeout_seconds = 30});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
}

// Luma 16, 128 and 235 stored losslessly come out as 0, 130 and 255.
TEST(Lumagrab, VideoRangeExpandsToFullRange) {
  std::string raw;
  for (int level : {16, 128, 235, 0, 255}) {
    raw += std::string(16 * 16, static_cast<char>(level));
    raw += std::string(2 * 8 * 8, static_cast<char>(128));
  }
  std::string raw_path = sysmedia_test::write_file("levels.yuv", raw);
  std::string clip = make_clip({"levels", ".mkv",
                                {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "16x16", "-r", "25",
                                 "-i", raw_path, "-c:v", "ffv1"}});
  ASSERT_FALSE(clip.empty());
  RunResult run = lumagrab({clip, "8", "4"});
  EXPECT_EQ(run.status, 0);
  const int expected[] = {0, 130, 255, 0, 255};
  ASSERT_EQ(run.out.size(), 5u * 8 * 4);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(run.out.substr(k * 32, 32), std::string(32, static_cast<char>(expected[k])))
        << "frame " << k;
  }
  // One pixel per frame.
  RunResult tiny = lumagrab({clip, "1", "1"});
  EXPECT_EQ(tiny.status, 0);
  EXPECT_EQ(tiny.out, std::string("\x00\x82\xff\x00\xff", 5));
}

// A lossless clip of flat frames, one per luma level of `levels`, stored
// as `pix_fmt` (16x16, neutral chroma, little-endian samples for deeper
// formats).
std::string flat_levels_clip(const char* name, const std::vector<int>& levels,
                             const char* pix_fmt) {
  const bool deep = std::string(pix_fmt) != "yuv420p";
  const int chroma = deep ? 512 : 128;
  std::string raw;
  auto put = [&raw, deep](int value, int count) {
    for (int i = 0; i < count; ++i) {
      raw += static_cast<char>(value & 0xff);
      if (deep) raw += static_cast<char>(value >> 8);
    }
  };
  for (int level : levels) {
    put(level, 16 * 16);
    put(chroma, 2 * 8 * 8);
  }
  const std::string raw_path = sysmedia_test::write_file(std::string(name) + ".yuv", raw);
  return make_clip({name, ".mkv",
                    {"-f", "rawvideo", "-pix_fmt", pix_fmt, "-s", "16x16", "-r", "25", "-i",
                     raw_path, "-c:v", "ffv1"}});
}

// Every 8-bit level takes its full-range value; 10-bit levels round to the
// nearest 8-bit level first (66 is 16.5, so 17; 941 is 235.25, so 235),
// never dropping the low bits.
TEST(Lumagrab, EveryLevelExpandsExactly) {
  std::vector<int> levels8(256);
  for (int level = 0; level < 256; ++level) levels8[level] = level;
  std::vector<int> levels10;
  for (int level = 0; level < 1024; level += 3) levels10.push_back(level);
  for (int level : {64, 65, 66, 67, 513, 514, 938, 939, 940, 941, 942, 1023}) {
    levels10.push_back(level);
  }
  struct Case {
    std::string clip;
    std::vector<int> levels;
    int shift;  // bits below the 8-bit level
  };
  const Case cases[] = {
      {flat_levels_clip("every_level", levels8, "yuv420p"), levels8, 0},
      {flat_levels_clip("every_level10", levels10, "yuv420p10le"), levels10, 2},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.clip.empty());
    // Flat frames look the same at any size: 4 x 2 and the stored 16 x 16.
    for (int side : {4, 16}) {
      const int h = side == 4 ? 2 : 16;
      const size_t frame = static_cast<size_t>(side) * h;
      RunResult run = lumagrab({c.clip, std::to_string(side), std::to_string(h)});
      EXPECT_EQ(run.status, 0) << c.clip;
      ASSERT_EQ(run.out.size(), c.levels.size() * frame) << c.clip;
      for (size_t k = 0; k < c.levels.size(); ++k) {
        const int stored = c.levels[k];
        const int half = c.shift == 0 ? 0 : 1 << (c.shift - 1);
        const int level8 = std::min(255, (stored + half) >> c.shift);
        EXPECT_EQ(run.out.substr(k * frame, frame),
                  std::string(frame, static_cast<char>(full_range_level(level8))))
            << c.clip << " level " << stored << " at " << side << "x" << h;
      }
    }
  }
  // The formula above at known points of the expansion.
  const int examples[][2] = {{16, 0},    {17, 1},    {20, 5},    {50, 40},   {100, 98},
                             {128, 130}, {200, 214}, {234, 254}, {235, 255}, {255, 255}};
  for (const auto& example : examples) EXPECT_EQ(full_range_level(example[0]), example[1]);
}

// Stored orientation, stretched: a 160x96 clip rotated for display still
// fills w x h as stored, the same as the unrotated clip.
TEST(Lumagrab, RotationIsNotApplied) {
  RunResult rotated = lumagrab({make_clip(sysmedia_test::rotated_mp4()), "80", "48"});
  RunResult upright = lumagrab({make_clip(sysmedia_test::h264_mp4()), "80", "48"});
  EXPECT_EQ(rotated.status, 0);
  ASSERT_EQ(rotated.out.size(), upright.out.size());
  // Same pictures, different encodes: close, not equal.
  EXPECT_LE(mean_absolute_difference(rotated.out, upright.out), 1.5);
}

// A file cut short: the frames before the damage, exactly as from the whole
// file, then status 4.
TEST(Lumagrab, ClipCutShortKeepsTheFramesBeforeTheDamage) {
  for (const Recipe& recipe : {sysmedia_test::h264_long_mp4(), sysmedia_test::h264_mkv()}) {
    std::string whole_clip = make_clip(recipe);
    RunResult whole = lumagrab({whole_clip, "32", "18"});
    ASSERT_EQ(whole.status, 0);
    ASSERT_EQ(whole.out.size(), 40u * 32 * 18);
    RunResult cut = lumagrab({sysmedia_test::truncated_copy(whole_clip, 0.6), "32", "18"});
    EXPECT_EQ(cut.status, 4) << recipe.name << recipe.extension;
    EXPECT_EQ(cut.out.size() % (32 * 18), 0u);
    EXPECT_GE(cut.out.size(), 10u * 32 * 18) << recipe.name << recipe.extension;
    EXPECT_LT(cut.out.size(), whole.out.size());
    EXPECT_EQ(cut.out, whole.out.substr(0, cut.out.size())) << recipe.name << recipe.extension;
  }
}

TEST(Lumagrab, ClosedStandardOutputEndsTheRun) {
  std::string clip = make_clip(sysmedia_test::h264_long_mp4());
  RunResult run = lumagrab({clip, "640", "360"}, {.timeout_seconds = 30, .close_stdout = true});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.err, "");
}

// A host may hand over its pipe in non-blocking mode, and may start the
// program with no standard output at all: the first must still get every
// frame, the second is a failed write (status 4), never a hang.
TEST(Lumagrab, NonBlockingOrMissingStandardOutput) {
  const std::string clip = make_clip(sysmedia_test::h264_long_mp4());
  const RunResult plain = lumagrab({clip, "320", "180"}, {.timeout_seconds = 60});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(plain.out.size(), 40u * 320 * 180);
  const RunResult slow =
      lumagrab({clip, "320", "180"}, {.timeout_seconds = 60, .slow_nonblocking_stdout = true});
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(slow.err, "");
  EXPECT_TRUE(slow.out == plain.out) << slow.out.size();
  const RunResult none = lumagrab({clip, "320", "180"}, {.timeout_seconds = 30, .no_stdout = true});
  EXPECT_FALSE(none.timed_out);
  EXPECT_EQ(none.status, 4);
  EXPECT_EQ(none.err, "");
}

// lumagrab_run in this process, writing into a one-page pipe so that every
// frame waits for the reader: the decoding and writing threads meet a full
// ring again and again. The reader takes `read_limit` bytes, pausing now and
// then when `slow`, and then closes its end.
struct InProcessRun {
  int status = -1;
  std::string out;
};

InProcessRun lumagrab_in_process(const std::string& clip, int w, int h, size_t read_limit,
                                 bool slow) {
  // A reader that has gone shows as a failed write, as in the program.
  signal(SIGPIPE, SIG_IGN);
  InProcessRun result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::thread reader([&result, read_fd = fds[0], read_limit, slow] {
    char buffer[3000];
    size_t chunks = 0;
    while (result.out.size() < read_limit) {
      const size_t want = std::min(sizeof buffer, read_limit - result.out.size());
      const ssize_t got = read(read_fd, buffer, want);
      if (got <= 0) break;
      result.out.append(buffer, static_cast<size_t>(got));
      if (slow && ++chunks % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(read_fd);
  });
  const int err_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string width = std::to_string(w);
  const std::string height = std::to_string(h);
  const char* argv[] = {"tavro-lumagrab", clip.c_str(), width.c_str(), height.c_str(), nullptr};
  const int status = sysmedia::lumagrab_run(4, argv, fds[1], err_fd);
  close(err_fd);
  close(fds[1]);
  reader.join();
  result.status = status;
  return result;
}

// The threaded run writes exactly the program's bytes, in order, one whole
// frame at a time, whether the reader keeps up, lags, leaves part way or is
// gone from the start, and whether the clip decodes to its end or not.
TEST(LumagrabInProcess, SameFramesWhateverTheReaderDoes) {
  const int w = 120;
  const int h = 72;
  const size_t frame = static_cast<size_t>(w) * h;
  const std::string clip = make_clip(sysmedia_test::h264_long_mp4());
  ASSERT_FALSE(clip.empty());
  const RunResult program = lumagrab({clip, std::to_string(w), std::to_string(h)});
  ASSERT_EQ(program.status, 0);
  ASSERT_EQ(program.out.size(), 40 * frame);
  const std::string cut = sysmedia_test::truncated_copy(clip, 0.6);
  const RunResult cut_program = lumagrab({cut, std::to_string(w), std::to_string(h)});
  ASSERT_EQ(cut_program.status, 4);

  struct Case {
    const std::string* clip;
    size_t read_limit;
    bool slow;
    int status;
    std::string out;
    const char* why;
  };
  const Case cases[] = {
      {&clip, SIZE_MAX, false, 0, program.out, "reader keeps up"},
      {&clip, SIZE_MAX, true, 0, program.out, "reader lags"},
      {&clip, 3 * frame, true, 4, program.out.substr(0, 3 * frame), "reader leaves after 3"},
      {&clip, 0, false, 4, "", "reader gone at once"},
      {&cut, SIZE_MAX, true, 4, cut_program.out, "clip cut short"},
  };
  for (const Case& c : cases) {
    const InProcessRun run = lumagrab_in_process(*c.clip, w, h, c.read_limit, c.slow);
    EXPECT_EQ(run.status, c.status) << c.why;
    EXPECT_TRUE(run.out == c.out) << c.why << ": " << run.out.size() << " bytes, expected "
                                  << c.out.size();
  }
}

}  // namespace

