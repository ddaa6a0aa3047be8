// tavro-braw gray and rgb, run as the host runs it: records in frame order whatever
// order the SDK finishes them in, the scale and look handed to the SDK, every way a
// frame can fail, a refused callback, and a reader that goes away mid-run.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "braw/tool_fixture.h"
#include "cliptool/scale.h"

namespace {

using brawtest::Env;
using brawtest::Result;
using brawtest::TempDir;

constexpr uint64_t kFrames = 20;

brawclip::ClipOptions clip_options(uint64_t frames, uint32_t width, uint32_t height) {
  brawclip::ClipOptions o;
  o.frames = frames;
  o.width = width;
  o.height = height;
  o.quality = 60;
  o.metadata.clear();
  return o;
}

class Frames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("braw-frames");
    clip_ = new std::string(*dir_ / "clip.braw");
    summary_ = new brawclip::ClipSummary;
    std::string error;
    ASSERT_TRUE(brawclip::write_clip(*clip_, clip_options(kFrames, 640, 360), &error, summary_))
        << error;
  }
  static void TearDownTestSuite() {
    delete summary_;
    delete clip_;
    delete dir_;
  }

  // Runs tavro-braw with `args` (the clip goes in as the second), tracing the SDK.
  Result frames(std::vector<std::string> args, const Env& env = {},
                const std::string& clip = *clip_) {
    args.insert(args.begin() + 1, clip);
    return brawtest::run_tool(args, env, trace_);
  }
  std::vector<std::string> trace(const std::string& prefix) {
    return brawtest::trace_lines(trace_, prefix);
  }

  // Each frame of `clip` by itself: a run of one frame, which asks the SDK for that
  // frame alone.
  std::vector<std::string> one_by_one(const std::string& command, int w, int h,
                                      const std::string& clip = *clip_, uint64_t count = kFrames) {
    std::vector<std::string> out;
    for (uint64_t f = 0; f < count; ++f) {
      const Result r = frames({command, std::to_string(w), std::to_string(h), std::to_string(f), "1"},
                              {}, clip);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(trace("read-job-create"),
                std::vector<std::string>{"read-job-create frame=" + std::to_string(f) +
                                         " status=0x00000000"});
      out.push_back(r.out);
    }
    return out;
  }

  // Where in the last run's trace a line first starts with `prefix`; the line count
  // when none does.
  ptrdiff_t first_line(const std::string& prefix) {
    const std::vector<std::string> all = brawtest::trace_lines(trace_, "");
    return std::find_if(all.begin(), all.end(),
                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }) -
           all.begin();
  }

  // The most frames the SDK held at once: read jobs made and not yet finished.
  size_t most_in_flight() {
    size_t now = 0;
    size_t most = 0;
    for (const std::string& line : brawtest::trace_lines(trace_, "")) {
      if (line.rfind("read-job-create", 0) == 0 && line.find("status=0x00000000") != std::string::npos) {
        most = std::max(most, ++now);
      } else if (line.rfind("process-complete", 0) == 0) {
        --now;
      }
    }
    return most;
  }

  static TempDir* dir_;
  static std::string* clip_;
  static brawclip::ClipSummary* summary_;
  TempDir own_{"braw-trace"};
  std::string trace_ = own_ / "trace";
};

TempDir* Frames::dir_ = nullptr;
std::string* Frames::clip_ = nullptr;
brawclip::ClipSummary* Frames::summary_ = nullptr;

TEST_F(Frames, RecordsInFrameOrderWhateverOrderTheSdkFinishesIn) {
  struct Case {
    const char* command;
    int w, h;
    int divisor;  // of the decode size the scale choice gives
  };
  const Case cases[] = {
      {"gray", 80, 45, 8},    // eighth-size decode, scaled
      {"rgb", 100, 60, 4},    // quarter
      {"rgb", 320, 180, 2},   // half, copied
      {"gray", 640, 360, 1},  // full, packed only
      {"rgb", 700, 400, 1},   // full, scaled up
  };
  const std::string bytes = brawtest::read_file(*clip_);
  const brawclip::Bytes clip(bytes.begin(), bytes.end());
  ASSERT_FALSE(summary_->picture_offsets.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const bool gray = std::strcmp(c.command, "gray") == 0;
    const std::vector<std::string> single = one_by_one(c.command, c.w, c.h);
    std::string expected;
    for (const std::string& s : single) expected += s;
    const size_t record = size_t(c.w) * c.h * (gray ? 1 : 3);
    ASSERT_EQ(expected.size(), kFrames * record);
    // Each frame is its own picture, as decoded straight from the file (the video
    // gamma leaves it as it is), brought to the size and packed.
    cliptool::Scaler scaler;
    for (uint64_t f = 0; f < kFrames; ++f) {
      int dw = 0, dh = 0;
      const std::vector<uint8_t> rgba = brawclip::decoded_picture(clip, *summary_, f, c.divisor, 4, &dw, &dh);
      ASSERT_FALSE(rgba.empty());
      std::string own(record, '\0');
      auto* out = reinterpret_cast<uint8_t*>(own.data());
      const cliptool::ImageRef picture{rgba.data(), dw, dh, ptrdiff_t{dw} * 4};
      if (gray) {
        scaler.scale_to_gray(picture, cliptool::kRgba8888, {out, c.w, c.h, c.w});
      } else {
        scaler.scale_to_rgb(picture, cliptool::kRgba8888, {out, c.w, c.h, ptrdiff_t{c.w} * 3});
      }
      EXPECT_TRUE(single[f] == own) << "frame " << f;
    }
    const Env orders[] = {{},
                          {"TAVRO_BRAWSDK_THREADS=1"},
                          {"TAVRO_BRAWSDK_REVERSE=6"},
                          {"TAVRO_BRAWSDK_REVERSE=3", "TAVRO_BRAWSDK_THREADS=8"}};
    for (const Env& env : orders) {
      SCOPED_TRACE(env.empty() ? "default order" : env[0]);
      const Result r = frames({c.command, std::to_string(c.w), std::to_string(c.h)}, env);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      ASSERT_EQ(r.out.size(), expected.size());
      EXPECT_TRUE(r.out == expected);
      EXPECT_LE(most_in_flight(), 6u);
      if (!env.empty() && env[0] == "TAVRO_BRAWSDK_REVERSE=6") {
        // Frames did finish out of order, and six at a time were with the SDK.
        std::vector<std::string> done = trace("process-complete frame=");
        EXPECT_NE(done.front(), "process-complete frame=0 result=0x00000000 size=" +
                                    done.front().substr(done.front().find("size=") + 5));
        EXPECT_EQ(most_in_flight(), 6u);
      }
    }
  }
}

// A frame that comes back before an earlier one gives its place to the next read job
// at once: the SDK is never left with fewer frames than it may hold while the writer
// waits for a slow one.
TEST_F(Frames, AFrameBackBeforeAnEarlierOneFreesItsPlaceAtOnce) {
  for (const char* threads : {"TAVRO_BRAWSDK_THREADS=1", "TAVRO_BRAWSDK_THREADS=8"}) {
    SCOPED_TRACE(threads);
    // Six frames held back, then handed back from the sixth down to the first.
    const Result r = frames({"gray", "16", "10"}, {"TAVRO_BRAWSDK_REVERSE=6", threads});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_LT(first_line("process-complete frame=0 "),
              static_cast<ptrdiff_t>(trace("").size()));
    EXPECT_LT(first_line("read-job-create frame=6 "), first_line("process-complete frame=0 "));
    EXPECT_EQ(most_in_flight(), 6u);
    EXPECT_EQ(trace("read-job-create").size(), kFrames);
  }
}

TEST_F(Frames, RunSelection) {
  const std::vector<std::string> all = one_by_one("gray", 16, 10);
  auto joined = [&](size_t from, size_t to) {
    std::string s;
    for (size_t f = from; f < to; ++f) s += all[f];
    return s;
  };
  struct Case {
    const char* first;
    const char* count;
    size_t from, to;
  };
  const Case cases[] = {
      {"5", "3", 5, 8},          {"0", "0", 0, kFrames},  {"17", "0", 17, kFrames},
      {"10", "500", 10, kFrames}, {"19", "1", 19, 20},     {"20", "1", 0, 0},
      {"21", "0", 0, 0},          {"18446744073709551615", "2", 0, 0},
      {"3", "18446744073709551615", 3, kFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("first ") + c.first + " count " + c.count);
    const Result r = frames({"gray", "16", "10", c.first, c.count});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == joined(c.from, c.to)) << r.out.size();
    EXPECT_EQ(trace("read-job-create").size(), c.to - c.from);
    if (c.from == c.to) {
      EXPECT_TRUE(trace("set-callback").empty());
    }
  }
}

TEST_F(Frames, AFrameThatFailsAnywhereIsAZeroRecordAndStatus5) {
  const std::vector<std::string> good = one_by_one("rgb", 64, 36, *clip_, 12);
  const std::string zero(64 * 36 * 3, '\0');
  struct Case {
    std::string env;
    std::set<uint64_t> failed;
  };
  const Case cases[] = {
      {"TAVRO_BRAWSDK_FAIL_FRAMES=3", {3}},
      {"TAVRO_BRAWSDK_FAIL_FRAMES=0,11", {0, 11}},
      {"TAVRO_BRAWSDK_EMPTY_FRAMES=4", {4}},
      {"TAVRO_BRAWSDK_FAIL_READS=5", {5}},
      {"TAVRO_BRAWSDK_REFUSE_RGBA=6", {6}},
      {"TAVRO_BRAWSDK_REFUSE_DECODE_JOBS=7", {7}},
      {"TAVRO_BRAWSDK_REFUSE_DECODE_SUBMIT=8", {8}},
      {"TAVRO_BRAWSDK_REFUSE_SUBMIT=9", {9}},
      // A read job the clip will not make, also when nothing else is in flight.
      {"TAVRO_BRAWSDK_REFUSE_READ_JOBS=2", {2}},
      {"TAVRO_BRAWSDK_REFUSE_READ_JOBS=0", {0}},
      {"TAVRO_BRAWSDK_REFUSE_READ_JOBS=all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      // Refused once: tried again later, unless the writer is waiting for it.
      {"TAVRO_BRAWSDK_REFUSE_READ_JOBS_ONCE=4", {}},
      {"TAVRO_BRAWSDK_REFUSE_READ_JOBS_ONCE=0", {0}},
  };
  for (const Case& c : cases) {
    for (const char* order : {"TAVRO_BRAWSDK_REVERSE=0", "TAVRO_BRAWSDK_REVERSE=4"}) {
      SCOPED_TRACE(c.env + ", " + order);
      const Result r = frames({"rgb", "64", "36", "0", "12"}, {c.env, order});
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, c.failed.empty() ? 0 : 5);
      std::string expected_out;
      std::string expected_err;
      for (uint64_t f = 0; f < 12; ++f) {
        if (c.failed.count(f) != 0) {
          expected_out += zero;
          expected_err += "tavro-braw: frame " + std::to_string(f) + " did not decode\n";
        } else {
          expected_out += good[f];
        }
      }
      EXPECT_EQ(r.err, expected_err);
      EXPECT_TRUE(r.out == expected_out) << r.out.size();
      // Every job made was given back before the codec went.
      EXPECT_EQ(trace("flush-jobs").size(), 1u);
      EXPECT_EQ(trace("release codec").size(), 1u);
    }
  }
}

TEST_F(Frames, ARefusedCallbackRegistrationEndsWithStatus3AndNoMessage) {
  const Result r = frames({"gray", "16", "16"}, {"TAVRO_BRAWSDK_REFUSE_CALLBACK=1"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(trace("read-job-create").empty());
  EXPECT_EQ(trace("release"), (std::vector<std::string>{"release attributes", "release clip",
                                                        "release codec", "release factory"}));
}

TEST_F(Frames, ScaleChosenFromTheClipsSize) {
  TempDir dir("braw-scale");
  const std::string big = dir / "big.braw";
  brawclip::ClipOptions o = clip_options(1, 6144, 3240);
  o.quality = 20;
  brawtest::write_clip(big, o);
  struct Case {
    const char* w;
    const char* h;
    const char* scale;
  };
  const Case cases[] = {{"768", "405", "eith"},   {"769", "405", "qrtr"}, {"768", "406", "qrtr"},
                        {"3072", "1620", "half"}, {"3073", "1620", "full"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.w) + "x" + c.h);
    const Result r = frames({"gray", c.w, c.h}, {}, big);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), std::stoul(c.w) * std::stoul(c.h));
    EXPECT_EQ(trace("set-resolution-scale"),
              std::vector<std::string>{std::string("set-resolution-scale frame=0 scale=") +
                                       c.scale + " status=0x00000000"});
    EXPECT_EQ(trace("set-resource-format"),
              std::vector<std::string>{"set-resource-format frame=0 format=rgba status=0x00000000"});
  }
}

TEST_F(Frames, VideoGammaOncePerRunUnlessTheClipsLookIsAsked) {
  const Result video = frames({"rgb", "64", "36", "0", "4"});
  EXPECT_EQ(video.status, 0) << video.err;
  EXPECT_EQ(trace("set-attribute"),
            std::vector<std::string>{"set-attribute attribute=gama type=7 "
                                     "value=Blackmagic Design Video status=0x00000000"});
  EXPECT_LT(first_line("clone-attributes"), first_line("set-attribute"));
  EXPECT_LT(first_line("set-attribute"), first_line("set-callback set"));
  // Each decode job gets the changed copy.
  EXPECT_EQ(trace("decode-job-create").size(), 4u);
  for (const std::string& line : trace("decode-job-create")) {
    EXPECT_NE(line.find("attributes=given"), std::string::npos) << line;
  }

  for (const char* look : {"TAVRO_BRAW_CLIP_LOOK=", "TAVRO_BRAW_CLIP_LOOK=0"}) {
    SCOPED_TRACE(look);
    const Result own = frames({"rgb", "64", "36", "0", "4"}, {look});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(trace("set-attribute").empty());
    EXPECT_EQ(trace("clone-attributes").size(), 1u);
    EXPECT_EQ(own.out.size(), video.out.size());
    EXPECT_FALSE(own.out == video.out);  // the clip's flat look is visibly different
  }

  // No copy to change: the decode jobs get none and the clip's own look is used.
  const Result refused = frames({"rgb", "64", "36", "0", "4"}, {"TAVRO_BRAWSDK_REFUSE_CLONE=1"});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_TRUE(trace("set-attribute").empty());
  for (const std::string& line : trace("decode-job-create")) {
    EXPECT_NE(line.find("attributes=clip"), std::string::npos) << line;
  }
  EXPECT_FALSE(refused.out == video.out);
}

TEST_F(Frames, AReaderThatGoesAwayEndsTheRunWithStatus6AndEveryJobFlushed) {
  TempDir dir("braw-closed");
  const std::string clip = dir / "long.braw";
  brawclip::ClipOptions o = clip_options(200, 640, 360);
  o.distinct = 10;
  brawtest::write_clip(clip, o);
  const size_t record = 640 * 360 * 3;
  for (const char* order : {"TAVRO_BRAWSDK_REVERSE=0", "TAVRO_BRAWSDK_REVERSE=6"}) {
    SCOPED_TRACE(order);
    std::remove(trace_.c_str());
    const auto start = std::chrono::steady_clock::now();
    brawtest::Child child = brawtest::spawn(brawtest::kProgram, {"rgb", clip, "640", "360"},
                                            {order, "TAVRO_BRAWSDK_TRACE=" + trace_});
    ASSERT_GT(child.pid, 0);
    std::string two;
    EXPECT_TRUE(brawtest::read_exactly(child.out_fd, 2 * record, &two));
    close(child.out_fd);
    child.out_fd = -1;
    const Result r = brawtest::finish(child, 20);
    EXPECT_FALSE(r.timed_out) << "tavro-braw did not end within 20 s of the pipe closing";
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Submission stopped, and every job submitted called back before the flush
    // returned and the codec went.
    const size_t made = trace("read-job-create").size();
    EXPECT_LT(made, 200u);
    EXPECT_EQ(trace("read-complete").size(), made);
    EXPECT_EQ(trace("process-complete").size(), made);
    const std::vector<std::string> all = brawtest::trace_lines(trace_, "");
    const auto flush = std::find(all.begin(), all.end(), "flush-jobs status=0x00000000");
    ASSERT_NE(flush, all.end());
    EXPECT_EQ(std::count_if(flush, all.end(),
                            [](const std::string& l) { return l.find("-complete") != std::string::npos; }),
              0);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"release clip", "release codec", "release factory"}));
  }
}

}  // namespace
