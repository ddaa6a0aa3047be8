// tavro-framegrab end to end, on clips made here with the ffmpeg program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "sysmedia/test/framegrab_fixtures.h"

namespace {

using framegrab_test::ffmpeg;
using framegrab_test::mean_abs_diff;
using framegrab_test::read_frame_number;
using framegrab_test::RunResult;

const char kUsage[] = "usage: framegrab file w h fps\n";

class Framegrab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // ctest runs every test in a process of its own: the clips are made once
    // into the build tree and reused, each written under a name of its own
    // and renamed into place, so parallel runs never see half a clip.
    dir_ = FRAMEGRAB_FIXTURE_DIR;
    mkdir(dir_.c_str(), 0755);
    const std::string numbered = framegrab_test::numbered_filter();
    auto gray = [](const char* size, const char* rate, const char* seconds) {
      return std::vector<std::string>{"-f", "lavfi", "-i",
                                       std::string("color=c=gray:s=") + size + ":r=" + rate +
                                           ":d=" + seconds};
    };
    auto make = [&](const std::string& name, std::vector<std::string> args) {
      if (exists(name)) return;
      std::string part = partial(name);
      args.push_back(part);
      ASSERT_TRUE(ffmpeg(args)) << name;
      ASSERT_EQ(rename(part.c_str(), path(name).c_str()), 0) << name;
    };
    // 10 s at 30 fps, a key frame every second, B-frames: the frame number
    // is drawn into every picture.
    {
      auto args = gray("192x108", "30", "10");
      args.insert(args.end(), {"-vf", numbered, "-c:v", "libx264", "-g", "30",
                               "-keyint_min", "30", "-sc_threshold", "0", "-pix_fmt", "yuv420p"});
      make("numbered.mp4", args);
    }
    {
      auto args = gray("192x108", "30", "0.3");
      args.insert(args.end(), {"-vf", numbered, "-c:v", "libx264", "-pix_fmt", "yuv420p"});
      make("short.mp4", args);
    }
    // Moving colour pictures for the comparison with ffmpeg, also turned a
    // quarter turn clockwise by the track's display matrix.
    make("motion.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=4", "-c:v", "libx264",
                        "-g", "30", "-pix_fmt", "yuv420p"});
    make("motion_rotated.mp4",
         {"-i", path("motion.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    // Size-mode shapes: rotated HD, odd width, anamorphic PAL.
    make("hd.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=1920x1080:r=30:d=0.2", "-c:v",
                    "libx264", "-preset", "ultrafast"});
    make("hd_rotated.mp4", {"-i", path("hd.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    make("wide.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=1440x1080:r=30:d=0.2", "-c:v",
                      "libx264", "-preset", "ultrafast"});
    make("odd.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=853x480:r=30:d=0.2", "-c:v", "libx264",
                     "-preset", "ultrafast", "-pix_fmt", "yuv444p"});
    make("pal.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=720x576:r=25:d=0.2", "-c:v", "libx264",
                     "-preset", "ultrafast"});
    make("pal_wide.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=720x576:r=25:d=0.2", "-vf",
                          "setsar=16/15", "-c:v", "libx264", "-preset", "ultrafast"});
    // Variable frame rate: 30 frames a second for 1 s, then 10 a second.
    {
      auto args = gray("192x108", "30", "2");
      args.insert(args.end(), {"-vf", numbered + ",setpts='if(lt(N,30),N/30,1+(N-30)/10)/TB'",
                               "-fps_mode", "passthrough", "-c:v", "libx264", "-g", "10",
                               "-pix_fmt", "yuv420p"});
      make("vfr.mp4", args);
    }
    // Codecs and containers a user may drop, each with the numbered
    // pictures: 2 s at 30 fps, a key frame every half second.
    for (const Codec& codec : codecs()) {
      auto args = gray("192x108", "30", "2");
      args.insert(args.end(), {"-vf", numbered});
      args.insert(args.end(), codec.args.begin(), codec.args.end());
      make(codec.file, args);
    }
    for (const Keyed& clip : keyed()) {
      auto args = gray("192x108", std::to_string(clip.frame_rate).c_str(), clip.seconds);
      if (clip.sound != nullptr) {
        args.insert(args.end(), {"-f", "lavfi", "-i", std::string("sine=d=") + clip.seconds,
                                 "-c:a", clip.sound});
      }
      args.insert(args.end(), {"-vf", numbered});
      args.insert(args.end(), clip.args.begin(), clip.args.end());
      make(clip.file, args);
    }
    // One colour, (200, 40, 40), through each colour matrix and range; the
    // untagged ones are made the way untagged SD and HD usually are.
    for (const Colour& colour : colours()) {
      std::vector<std::string> args = {
          "-f", "lavfi", "-i", std::string("color=c=0xC82828:d=0.2:s=") + colour.size, "-vf",
          std::string("format=rgb24,scale=out_color_matrix=") + colour.matrix +
              ":out_range=" + colour.range + ",format=" + colour.format};
      if (colour.tag[0] != '\0') {
        args.insert(args.end(), {"-colorspace", colour.tag, "-color_range", colour.range});
      }
      args.insert(args.end(), {"-c:v", "libx264", "-crf", "10"});
      make(colour.file, args);
    }
    // Clips the tool must refuse.
    {
      auto args = gray("192x108", "30", "1");
      args.insert(args.end(), {"-c:v", "libx264", "-f", "h264"});
      make("elementary.h264", args);  // no container: no duration
    }
    make("sound.m4a", {"-f", "lavfi", "-i", "sine=d=1"});
    if (!exists("text.mp4")) {
      ASSERT_TRUE(write_file("text.mp4", "not a clip\n"));
    }
    // The numbered clip cut in half: its index promises frames the file
    // does not hold.
    if (!exists("cut.mp4")) {
      struct stat info;
      ASSERT_EQ(stat(path("numbered.mp4").c_str(), &info), 0);
      std::string copy = partial("cut.mp4");
      ASSERT_TRUE(ffmpeg({"-i", path("numbered.mp4"), "-c", "copy", "-movflags", "+faststart",
                          copy}));
      ASSERT_EQ(truncate(copy.c_str(), info.st_size / 2), 0);
      ASSERT_EQ(rename(copy.c_str(), path("cut.mp4").c_str()), 0);
    }
    // Matroska and AVI cut at 60 %: no index at the end, only the size
    // their header declares tells that the rest is missing.
    for (const auto& [from, to] : {std::pair<const char*, const char*>{"numbered.mp4", "cut.mkv"},
                                   {"mpeg4.avi", "cut.avi"}}) {
      if (exists(to)) continue;
      std::string copy = partial(to);
      ASSERT_TRUE(ffmpeg({"-i", path(from), "-c", "copy", copy})) << to;
      struct stat info;
      ASSERT_EQ(stat(copy.c_str(), &info), 0);
      ASSERT_EQ(truncate(copy.c_str(), info.st_size * 6 / 10), 0);
      ASSERT_EQ(rename(copy.c_str(), path(to).c_str()), 0);
    }
  }

  struct Codec {
    const char* file;
    std::vector<std::string> args;
  };
  static std::vector<Codec> codecs() {
    return {
        {"h264.mp4", {"-c:v", "libx264", "-g", "15", "-pix_fmt", "yuv420p"}},
        {"h264_10bit.mkv", {"-c:v", "libx264", "-g", "15", "-pix_fmt", "yuv420p10le"}},
        {"hevc.mp4", {"-c:v", "libx265", "-x265-params", "keyint=15:log-level=error", "-tag:v",
                      "hvc1"}},
        {"hevc_10bit.mkv", {"-c:v", "libx265", "-x265-params", "keyint=15:log-level=error",
                            "-pix_fmt", "yuv420p10le"}},
        {"vp9.webm", {"-c:v", "libvpx-vp9", "-g", "15", "-deadline", "realtime", "-cpu-used", "8"}},
        {"av1.mkv", {"-c:v", "libaom-av1", "-g", "15", "-cpu-used", "8", "-usage", "realtime"}},
        {"prores.mov", {"-c:v", "prores_ks", "-pix_fmt", "yuv422p10le"}},
        // AVI keeps no presentation times: B-frames would shift its timeline.
        {"mpeg4.avi", {"-c:v", "mpeg4", "-g", "15", "-bf", "0", "-q:v", "3"}},
        {"mjpeg.avi", {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"}},
        {"mjpeg.mov", {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj422p"}},
    };
  }

  // Numbered clips in containers whose index is missing, incomplete or
  // holds decoding times, or with a single key frame, or with every frame a
  // key frame: the sampler must still know each key frame's presentation
  // time and reach it.
  struct Keyed {
    const char* file;
    int frame_rate;
    const char* seconds;
    int key_every;              // frames from one key frame to the next; 0: only the first
    const char* sound;          // the sound codec, or null for none
    std::vector<double> rates;  // samples per second to try
    std::vector<std::string> args;
  };
  static std::vector<Keyed> keyed() {
    auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
      args.insert(args.end(), more.begin(), more.end());
      return args;
    };
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-g", "25", "-keyint_min", "25",
                                           "-sc_threshold", "0", "-pix_fmt", "yuv420p"};
    const std::vector<std::string> mpeg2 = {"-c:v", "mpeg2video", "-g", "12", "-q:v", "3"};
    const std::vector<std::string> interlaced = {"-flags", "+ilme+ildct", "-top", "1"};
    const std::vector<double> rates = {0.5, 2, 5};
    const std::vector<double> more_rates = {0.5, 1.5, 2, 5};  // 1.5: times between frames
    return {
        {"avchd.mts", 25, "4", 25, "ac3", more_rates, with(h264, {"-f", "mpegts"})},
        {"interlaced.ts", 25, "4", 25, nullptr, rates,
         with(with(h264, interlaced), {"-f", "mpegts"})},
        {"mpeg2.ts", 25, "4", 12, nullptr, rates, with(with(mpeg2, interlaced), {"-f", "mpegts"})},
        {"program.mpg", 25, "4", 12, "mp2", more_rates, with(mpeg2, {"-f", "mpeg"})},
        {"dvd.vob", 25, "4", 12, "ac3", {2, 5}, with(mpeg2, {"-f", "vob"})},
        {"screen.flv", 25, "4", 25, "aac", rates, h264},
        {"windows.wmv", 25, "4", 25, "wmav2", rates, {"-c:v", "wmv2", "-g", "25", "-q:v", "3"}},
        {"one_key.mkv", 25, "8", 0, nullptr, {0.5, 5},
         {"-c:v", "libx264", "-sc_threshold", "0", "-pix_fmt", "yuv420p"}},
        {"one_key.webm", 25, "3", 0, nullptr, {5}, {"-c:v", "libvpx", "-b:v", "500k"}},
        // Key frames every 2 s whose decoding times lie well before their
        // presentation times: 2.857 s is nearer 2 s than 4 s only by the
        // latter.
        {"open_gop_hevc.mp4", 7, "8", 14, nullptr, {0.35, 1, 2},
         {"-c:v", "libx265", "-x265-params",
          "keyint=14:min-keyint=14:open-gop=1:bframes=4:scenecut=0:log-level=error", "-tag:v",
          "hvc1"}},
        // Every frame a key frame, in a time base of whole frames: 0.667 s
        // is nearest frame 17 (0.68 s) and shows frame 16.
        {"intra.avi", 25, "2", 1, nullptr, {1.5, 5},
         {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"}},
    };
  }

  // What the sampler must give for `clip` at `rate`: the frame shown at each
  // sample's time (exact) or the key frame nearest to it in presentation
  // time, the earlier of two equally near (nearby). Sample times are i /
  // rate rounded to 1/600 s; frame k is shown from k / frame_rate s.
  static std::vector<int> expected_frames(const Keyed& clip, double rate, bool exact) {
    const double seconds = framegrab_test::probe_duration(path(clip.file));
    const int64_t total = static_cast<int64_t>(std::llround(std::atof(clip.seconds) * clip.frame_rate));
    const int64_t count = std::max<int64_t>(1, static_cast<int64_t>(std::floor(rate * seconds)));
    std::vector<int> frames;
    for (int64_t i = 0; i < count; ++i) {
      const int64_t ticks = std::llround(static_cast<double>(i) / rate * 600.0);
      if (exact) {
        frames.push_back(static_cast<int>(std::min(total - 1, ticks * clip.frame_rate / 600)));
        continue;
      }
      // Distances in units of 1 / (600 x frame rate) s, exact in integers.
      int64_t best = 0;
      int64_t step = clip.key_every == 0 ? total : clip.key_every;
      for (int64_t key = 0; key < total; key += step) {
        if (std::llabs(key * 600 - ticks * clip.frame_rate) <
            std::llabs(best * 600 - ticks * clip.frame_rate)) {
          best = key;
        }
      }
      frames.push_back(static_cast<int>(best));
    }
    return frames;
  }

  struct Colour {
    const char* file;
    const char* size;
    const char* matrix;  // how the pictures were made
    const char* range;
    const char* format;
    const char* tag;     // the matrix the clip says it has; "" for none
  };
  static std::vector<Colour> colours() {
    return {
        {"bt709.mp4", "64x64", "bt709", "tv", "yuv420p", "bt709"},
        {"bt601.mp4", "64x64", "bt601", "tv", "yuv420p", "smpte170m"},
        {"bt709_full.mp4", "64x64", "bt709", "pc", "yuv420p", "bt709"},
        {"bt2020_10bit.mp4", "64x64", "bt2020", "tv", "yuv420p10le", "bt2020nc"},
        {"untagged_hd.mp4", "1280x720", "bt709", "tv", "yuv420p", ""},
        {"untagged_sd.mp4", "640x480", "bt601", "tv", "yuv420p", ""},
    };
  }

  static std::string path(const std::string& name) { return dir_ + "/" + name; }

  static bool exists(const std::string& name) {
    struct stat info;
    return stat(path(name).c_str(), &info) == 0;
  }

  // A name of this process's own for a file on its way to `name`, keeping
  // the extension ffmpeg picks the container by.
  static std::string partial(const std::string& name) {
    size_t dot = name.rfind('.');
    return path(name.substr(0, dot) + ".part" + std::to_string(getpid()) + name.substr(dot));
  }

  static bool write_file(const std::string& name, const std::string& text) {
    std::string part = partial(name);
    FILE* file = std::fopen(part.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok && rename(part.c_str(), path(name).c_str()) == 0;
  }

  static RunResult grab(std::vector<std::string> args, bool close_output = false) {
    args.insert(args.begin(), TAVRO_FRAMEGRAB);
    sysmedia_test::RunOptions options;
    options.close_stdout = close_output;
    return sysmedia_test::run_program(args, options);
  }

  // The frame numbers drawn in each w x h record of the output.
  static std::vector<int> numbers(const std::string& out, int width, int height) {
    std::vector<int> found;
    const size_t record = static_cast<size_t>(width) * height * 3;
    for (size_t at = 0; at + record <= out.size(); at += record) {
      found.push_back(
          read_frame_number(reinterpret_cast<const uint8_t*>(out.data()) + at, width, height));
    }
    return found;
  }

  // What ffmpeg shows at `seconds`, scaled (area, chroma interpolated to
  // full width before the RGB conversion) to w x h, as RGB.
  static std::string peer_frame(const std::string& clip, double seconds, int width, int height) {
    std::string out = partial("peer.rgb");
    char at[32];
    std::snprintf(at, sizeof at, "%.6f", seconds);
    if (!ffmpeg({"-ss", at, "-i", clip, "-frames:v", "1", "-vf",
                 "scale=" + std::to_string(width) + ":" + std::to_string(height) + ":flags=area+full_chroma_int",
                 "-pix_fmt", "rgb24", "-f", "rawvideo", out})) {
      return std::string();
    }
    FILE* file = std::fopen(out.c_str(), "rb");
    std::string data;
    char buffer[65536];
    size_t got;
    while (file != nullptr && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      data.append(buffer, got);
    }
    if (file != nullptr) std::fclose(file);
    unlink(out.c_str());
    return data;
  }

  static std::string dir_;
};

std::string Framegrab::dir_;

TEST_F(Framegrab, SizeModeExamples) {
  struct Case {
    const char* clip;
    const char* max_width;
    const char* line;
  };
  const Case cases[] = {
      {"hd.mp4", "640", "640 360\n"},       {"hd_rotated.mp4", "640", "640 1138\n"},
      {"wide.mp4", "2000", "1440 1080\n"},  {"odd.mp4", "1000", "852 480\n"},
      {"pal.mp4", "640", "640 512\n"},      {"hd.mp4", "1", "0 2\n"},
      {"pal_wide.mp4", "640", "640 480\n"},  // 16:15 pixels: shown 768 x 576
  };
  for (const Case& c : cases) {
    RunResult result = grab({"--size", path(c.clip), c.max_width});
    EXPECT_EQ(result.status, 0) << c.clip;
    EXPECT_EQ(result.out, c.line) << c.clip;
    EXPECT_EQ(result.err, "") << c.clip;
  }
}

TEST_F(Framegrab, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--size", path("hd.mp4")},
      {"--size", path("hd.mp4"), "0"},
      {"--size", path("hd.mp4"), "-640"},
      {"--size", path("hd.mp4"), "640px"},
      {path("hd.mp4"), "32", "18"},
      {path("hd.mp4"), "32", "18", "1", "0", "exact", "more"},
      {path("hd.mp4"), "3.2", "18", "1"},
      {path("hd.mp4"), "32", "18", "0"},
      {path("hd.mp4"), "32", "18", "-1"},
      {path("hd.mp4"), "32", "18", "nan"},
      {path("hd.mp4"), "32", "18", " 1"},
      {path("hd.mp4"), "32", "18", "1fps"},
      // fps x seconds beyond a 64-bit integer, known once the clip is open.
      {path("numbered.mp4"), "32", "18", "inf"},
      {path("numbered.mp4"), "32", "18", "1e18"},
  };
  for (const auto& args : cases) {
    RunResult result = grab(args);
    std::string shown;
    for (const auto& arg : args) shown += "[" + arg + "]";
    EXPECT_EQ(result.status, 2) << shown;
    EXPECT_EQ(result.err, kUsage) << shown;
    EXPECT_EQ(result.out, "") << shown;
  }
}

TEST_F(Framegrab, UnusableClipsEndWithStatus3) {
  for (const char* clip : {"sound.m4a", "text.mp4", "missing.mp4", "elementary.h264"}) {
    RunResult sampled = grab({path(clip), "32", "18", "1"});
    EXPECT_EQ(sampled.status, 3) << clip;
    EXPECT_EQ(sampled.out, "") << clip;
    EXPECT_EQ(sampled.err, "") << clip;
  }
  for (const char* clip : {"sound.m4a", "text.mp4", "missing.mp4"}) {
    RunResult sized = grab({"--size", path(clip), "640"});
    EXPECT_EQ(sized.status, 3) << clip;
    EXPECT_EQ(sized.out, "") << clip;
  }
  EXPECT_EQ(grab({"--size", dir_, "640"}).status, 3) << "a folder";
}

TEST_F(Framegrab, SampleCounts) {
  struct Case {
    std::vector<std::string> extra;
    size_t frames;
    const char* why;
  };
  const Case cases[] = {
      {{}, 20, "10 s at fps 2"},
      {{"5"}, 5, "capped at 5"},
      {{"0"}, 20, "cap 0: none"},
      {{"-2"}, 20, "negative cap: none"},
      {{"many"}, 20, "cap not a number: none"},
      {{"5", "exact"}, 5, "capped, exact"},
      {{"", "exact"}, 20, "exact, empty cap"},
      {{"50", "exact"}, 20, "a cap above the count"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {path("numbered.mp4"), "32", "18", "2"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult result = grab(args);
    EXPECT_EQ(result.status, 0) << c.why;
    EXPECT_EQ(result.out.size(), c.frames * 32 * 18 * 3) << c.why;
  }
  RunResult tenth = grab({path("numbered.mp4"), "32", "18", "5e-1"});
  EXPECT_EQ(tenth.out.size(), 5u * 32 * 18 * 3) << "an exponent: 0.5 fps";
}

TEST_F(Framegrab, ShortClipGivesTheFirstFrame) {
  for (const char* mode : {"", "exact"}) {
    RunResult result = grab({path("short.mp4"), "96", "54", "1", "0", mode});
    EXPECT_EQ(result.status, 0) << mode;
    EXPECT_EQ(numbers(result.out, 96, 54), std::vector<int>{0}) << mode;
  }
}

TEST_F(Framegrab, ExactGivesTheFrameShownAtEachTime) {
  struct Case {
    const char* fps;
    const char* cap;
    double rate;
    size_t samples;  // of the 10 s clip
  };
  // 2 fps lands on frames; 7 fps falls between them; 45 fps asks for some
  // frames twice; a cap stops early.
  const Case cases[] = {{"2", "0", 2, 20}, {"7", "0", 7, 70}, {"45", "0", 45, 450}, {"3", "4", 3, 4}};
  for (const Case& c : cases) {
    RunResult result = grab({path("numbered.mp4"), "96", "54", c.fps, c.cap, "exact"});
    ASSERT_EQ(result.status, 0) << c.fps;
    ASSERT_EQ(result.out.size(), c.samples * 96 * 54 * 3) << c.fps << " fps, cap " << c.cap;
    std::vector<int> want;
    for (size_t i = 0; i < c.samples; ++i) {
      // Frame k is shown from k/30 s, that is from 20 k ticks of 1/600 s.
      long ticks = std::lround(static_cast<double>(i) / c.rate * 600.0);
      want.push_back(static_cast<int>(ticks / 20));
    }
    EXPECT_EQ(numbers(result.out, 96, 54), want) << c.fps << " fps";
  }
}

TEST_F(Framegrab, ExactFollowsAVariableFrameRate) {
  RunResult result = grab({path("vfr.mp4"), "96", "54", "4", "0", "exact"});
  ASSERT_EQ(result.status, 0);
  // Frames 0-29 at 1/30 s, then frame 30 + k at 1 + k/10 s; the clip lasts
  // 3.93 s, so 15 samples.
  EXPECT_EQ(numbers(result.out, 96, 54),
            (std::vector<int>{0, 7, 15, 22, 30, 32, 35, 37, 40, 42, 45, 47, 50, 52, 55}));
}

TEST_F(Framegrab, NearbyGivesKeyFramesNearEachTime) {
  struct Case {
    const char* fps;
    const char* mode;  // "Exact" is not "exact": nearby still
  };
  for (const Case& c : {Case{"1", ""}, Case{"2", ""}, Case{"7", ""}, Case{"7", "Exact"}}) {
    RunResult result = grab({path("numbered.mp4"), "96", "54", c.fps, "0", c.mode});
    ASSERT_EQ(result.status, 0) << c.fps << " " << c.mode;
    const double rate = std::atof(c.fps);
    const size_t samples = static_cast<size_t>(std::floor(rate * 10));
    ASSERT_EQ(result.out.size(), samples * 96 * 54 * 3) << c.fps << " " << c.mode;
    // The key frame (0, 30, ..., 270) nearest in presentation time, the
    // earlier of two equally near; sample i is at i/rate s, frame k at k/30 s.
    std::vector<int> want;
    for (size_t i = 0; i < samples; ++i) {
      const long ticks = std::lround(static_cast<double>(i) / rate * 600.0);  // 1/600 s
      const long key = std::min(9L, (ticks + 299) / 600);  // ties (300) round down
      want.push_back(static_cast<int>(key * 30));
    }
    EXPECT_EQ(numbers(result.out, 96, 54), want) << c.fps << " " << c.mode;
  }
}

// Transport and program streams, FLV, WMV, one-key Matroska and WebM,
// open-GOP HEVC and intra-only MJPEG, each at several rates: the whole
// list of frames, with status 0.
TEST_F(Framegrab, NearbyGivesTheNearestKeyFrameInEveryContainer) {
  for (const Keyed& clip : keyed()) {
    for (double rate : clip.rates) {
      const std::string fps = std::to_string(rate);
      RunResult result = grab({path(clip.file), "96", "54", fps});
      EXPECT_EQ(result.status, 0) << clip.file << " at " << rate;
      EXPECT_EQ(numbers(result.out, 96, 54), expected_frames(clip, rate, false))
          << clip.file << " at " << rate;
    }
  }
}

TEST_F(Framegrab, ExactGivesTheFrameShownInEveryContainer) {
  for (const Keyed& clip : keyed()) {
    for (double rate : clip.rates) {
      const std::string fps = std::to_string(rate);
      RunResult result = grab({path(clip.file), "96", "54", fps, "0", "exact"});
      EXPECT_EQ(result.status, 0) << clip.file << " at " << rate;
      EXPECT_EQ(numbers(result.out, 96, 54), expected_frames(clip, rate, true))
          << clip.file << " at " << rate;
    }
  }
}

TEST_F(Framegrab, ExactMatchesFfmpeg) {
  for (const char* clip : {"motion.mp4", "motion_rotated.mp4"}) {
    const bool turned = std::string(clip) == "motion_rotated.mp4";
    const int width = turned ? 90 : 160;
    const int height = turned ? 160 : 90;
    RunResult result = grab({path(clip), std::to_string(width), std::to_string(height), "2",
                             "0", "exact"});
    ASSERT_EQ(result.status, 0) << clip;
    const size_t record = static_cast<size_t>(width) * height * 3;
    ASSERT_EQ(result.out.size(), 8 * record) << clip;
    for (int i = 0; i < 8; ++i) {
      std::string peer = peer_frame(path(clip), i / 2.0, width, height);
      double difference = mean_abs_diff(result.out.substr(i * record, record), peer);
      EXPECT_LE(difference, 1.5) << clip << " at " << i / 2.0 << " s";
    }
  }
}

TEST_F(Framegrab, RotatedNearbyMatchesFfmpegAtKeyFrames) {
  // Key frames every second: at 1 fps the nearby frames are the exact ones.
  RunResult result = grab({path("motion_rotated.mp4"), "90", "160", "1"});
  ASSERT_EQ(result.status, 0);
  const size_t record = 90 * 160 * 3;
  ASSERT_EQ(result.out.size(), 4 * record);
  for (int i = 0; i < 4; ++i) {
    std::string peer = peer_frame(path("motion_rotated.mp4"), i, 90, 160);
    EXPECT_LE(mean_abs_diff(result.out.substr(i * record, record), peer), 1.5) << i;
  }
}

TEST_F(Framegrab, OpensCommonCodecsAndContainers) {
  for (const Codec& codec : codecs()) {
    RunResult exact = grab({path(codec.file), "96", "54", "5", "0", "exact"});
    EXPECT_EQ(exact.status, 0) << codec.file;
    EXPECT_EQ(numbers(exact.out, 96, 54),
              (std::vector<int>{0, 6, 12, 18, 24, 30, 36, 42, 48, 54}))
        << codec.file;
    RunResult nearby = grab({path(codec.file), "96", "54", "5"});
    EXPECT_EQ(nearby.status, 0) << codec.file;
    std::vector<int> found = numbers(nearby.out, 96, 54);
    ASSERT_EQ(found.size(), 10u) << codec.file;
    for (size_t i = 0; i < found.size(); ++i) {
      // Any frame near the time: within the half second between key frames.
      EXPECT_LE(std::abs(found[i] - 6 * static_cast<int>(i)), 15) << codec.file << " " << i;
    }
  }
}

TEST_F(Framegrab, ConvertsWithTheClipsOwnColourMatrixAndRange) {
  for (const Colour& colour : colours()) {
    RunResult result = grab({path(colour.file), "8", "8", "1"});
    ASSERT_EQ(result.status, 0) << colour.file;
    ASSERT_EQ(result.out.size(), 8u * 8 * 3) << colour.file;
    const uint8_t* centre = reinterpret_cast<const uint8_t*>(result.out.data()) + (4 * 8 + 4) * 3;
    EXPECT_NEAR(centre[0], 200, 4) << colour.file;
    EXPECT_NEAR(centre[1], 40, 4) << colour.file;
    EXPECT_NEAR(centre[2], 40, 4) << colour.file;
  }
}

TEST_F(Framegrab, CutClipWritesWhatItCanAndEndsWith4) {
  for (const char* mode : {"", "exact"}) {
    RunResult result = grab({path("cut.mp4"), "96", "54", "2", "0", mode});
    EXPECT_EQ(result.status, 4) << mode;
    const size_t record = 96 * 54 * 3;
    EXPECT_EQ(result.out.size() % record, 0u) << mode;
    EXPECT_GT(result.out.size(), 0u) << mode;
    EXPECT_LT(result.out.size(), 20 * record) << mode;
  }
}

// Every cut container ends the run with status 4 in both modes; what lies
// before the cut is still written, each record the frame shown at its time
// (exact) and never more records than samples.
TEST_F(Framegrab, CutContainersEndWith4AndKeepTheFramesBeforeTheCut) {
  struct Case {
    const char* file;
    int full_samples;  // at 2 fps over the whole clip
  };
  for (const Case& c : {Case{"cut.mp4", 20}, Case{"cut.mkv", 20}, Case{"cut.avi", 4}}) {
    for (const char* mode : {"", "exact"}) {
      RunResult result = grab({path(c.file), "96", "54", "2", "0", mode});
      EXPECT_EQ(result.status, 4) << c.file << " " << mode;
      const size_t record = 96 * 54 * 3;
      EXPECT_EQ(result.out.size() % record, 0u) << c.file << " " << mode;
      EXPECT_LT(result.out.size(), c.full_samples * record) << c.file << " " << mode;
      if (std::string(mode) == "exact") {
        std::vector<int> found = numbers(result.out, 96, 54);
        EXPECT_FALSE(found.empty()) << c.file;
        for (size_t i = 0; i < found.size(); ++i) {
          EXPECT_EQ(found[i], static_cast<int>(i) * 15) << c.file << " sample " << i;
        }
      }
    }
  }
}

// A non-blocking pipe read slowly gets every sample; no standard output at
// all is a failed write (status 4).
TEST_F(Framegrab, NonBlockingOrMissingStandardOutput) {
  const std::vector<std::string> args = {TAVRO_FRAMEGRAB, path("numbered.mp4"), "320", "180",
                                         "4", "0", "exact"};
  const RunResult plain = sysmedia_test::run_program(args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_GT(plain.out.size(), 0u);
  sysmedia_test::RunOptions options;
  options.slow_nonblocking_stdout = true;
  const RunResult slow = sysmedia_test::run_program(args, options);
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_TRUE(slow.out == plain.out) << slow.out.size() << " of " << plain.out.size();
  options = {};
  options.timeout_seconds = 30;
  options.no_stdout = true;
  const RunResult none = sysmedia_test::run_program(args, options);
  EXPECT_FALSE(none.timed_out);
  EXPECT_EQ(none.status, 4);
}

TEST_F(Framegrab, ClosedOutputEndsTheRun) {
  for (const char* mode : {"", "exact"}) {
    RunResult result = grab({path("numbered.mp4"), "320", "180", "30", "0", mode}, true);
    EXPECT_EQ(result.term_signal, 0) << mode;
    EXPECT_EQ(result.status, 4) << mode;
  }
}

}  // namespace
