// tavro-crm gray and rgb: the frame run end to end, checked against a direct decode of
// every frame, across worker counts, run selections, failures and a closed pipe.
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "cliptool/scale.h"
#include "crm/crm_parser.h"
#include "crm/run_fixture.h"

namespace {

using crmtest::Env;
using crmtest::Result;
using crmtest::TempDir;

// Under ThreadSanitizer every tavro-crm run is many times slower; sweeps that look for
// wrong bytes rather than races take fewer sizes there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRacesChecked = true;
#else
constexpr bool kRacesChecked = false;
#endif

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr uint32_t kFrames = 40;

// The frames of `clip` as tavro-crm should write them: each frame's picture decoded at
// `scale` straight from the file, then scaled to w x h and packed.
std::vector<std::string> expected_frames(const std::string& clip, uint32_t scale, int w, int h,
                                         bool gray) {
  std::vector<std::string> frames;
  tagCRM_MOVIE_REF* movie = nullptr;
  if (crm_movie_load(&movie, clip.c_str()) != 0) return frames;
  tjhandle tj = tjInitDecompress();
  cliptool::Scaler scaler;
  const uint64_t count = crm_movie_get_frame_count(movie);
  for (uint64_t f = 0; f < count; ++f) {
    const uint64_t size = crm_movie_read_compressed_frame(movie, f, nullptr, 0);
    std::vector<uint8_t> sample(size);
    crm_movie_read_compressed_frame(movie, f, sample.data(), static_cast<int32_t>(size));
    int jw = 0, jh = 0, sub = 0, cs = 0;
    tjDecompressHeader3(tj, sample.data() + 16, size - 16, &jw, &jh, &sub, &cs);
    const int dw = (jw + scale - 1) / scale;
    const int dh = (jh + scale - 1) / scale;
    std::vector<uint8_t> rgb(size_t(dw) * dh * 3);
    tjDecompress2(tj, sample.data() + 16, size - 16, rgb.data(), dw, 0, dh, TJPF_RGB, 0);
    std::string record(size_t(w) * h * (gray ? 1 : 3), '\0');
    auto* out = reinterpret_cast<uint8_t*>(record.data());
    if (gray) {
      scaler.scale_to_gray({rgb.data(), dw, dh, dw * 3}, cliptool::kRgb888, {out, w, h, w});
    } else {
      scaler.scale_to_rgb({rgb.data(), dw, dh, dw * 3}, cliptool::kRgb888, {out, w, h, w * 3});
    }
    frames.push_back(std::move(record));
  }
  tjDestroy(tj);
  crm_movie_close(movie);
  return frames;
}

crmclip::ClipOptions clip_options(uint32_t frames, int width, int height, int quality) {
  crmclip::ClipOptions o;
  o.frames = frames;
  o.width = width;
  o.height = height;
  o.quality = quality;
  return o;
}

// The records of frames [first, end) back to back.
std::string joined(const std::vector<std::string>& frames, size_t first, size_t end) {
  std::string all;
  for (size_t f = first; f < end; ++f) all += frames[f];
  return all;
}

class Frames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    clip_ = new std::string(*dir_ / "clip.crm");
    crmtest::write_clip(*clip_, clip_options(kFrames, kWidth, kHeight, 60));
  }
  static void TearDownTestSuite() {
    delete clip_;
    delete dir_;
  }

  // Runs tavro-crm on `clip`, tracing its SDK calls.
  Result frames(const std::vector<std::string>& args, Env env = {},
                const std::string& clip = *clip_) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin() + 1, clip);
    env.push_back("TAVRO_CRMSDK_TRACE=" + trace_);
    std::remove(trace_.c_str());
    return crmtest::run(crmtest::kProgram, argv, env);
  }
  std::vector<std::string> decodes() { return crmtest::trace_lines(trace_, "decode"); }

  static TempDir* dir_;
  static std::string* clip_;
  TempDir own_;
  std::string trace_ = own_ / "trace";
};

TempDir* Frames::dir_ = nullptr;
std::string* Frames::clip_ = nullptr;

TEST_F(Frames, EveryFrameInOrderWhateverTheWorkerCount) {
  struct Case {
    const char* command;
    int w, h;
    uint32_t scale;
  };
  const Case cases[] = {
      {"gray", 64, 36, 4},            // quarter-size decode, scaled down
      {"rgb", 100, 50, 2},            // half-size decode
      {"rgb", kWidth, kHeight, 1},    // full size: copied, not scaled
      {"gray", kWidth, kHeight, 1},   // full size: packed only
      {"gray", 400, 300, 1},          // scaled up
  };
  for (const Case& c : cases) {
    const bool gray = std::strcmp(c.command, "gray") == 0;
    const std::string expected =
        joined(expected_frames(*clip_, c.scale, c.w, c.h, gray), 0, kFrames);
    for (const char* threads : {"1", "3", "12"}) {
      SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.w) + "x" +
                   std::to_string(c.h) + " with " + threads + " workers");
      const Result r = frames({c.command, std::to_string(c.w), std::to_string(c.h)},
                              {std::string("TAVRO_CRM_THREADS=") + threads});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      ASSERT_EQ(r.out.size(), expected.size());
      EXPECT_TRUE(r.out == expected);
      EXPECT_EQ(crmtest::trace_lines(trace_, "process-ref create").size(),
                static_cast<size_t>(std::atoi(threads)));
      EXPECT_EQ(crmtest::trace_lines(trace_, "terminate"),
                std::vector<std::string>{"terminate open_refs=0"});
      for (const std::string& line : decodes()) {
        EXPECT_NE(line.find(" scale=" + std::to_string(c.scale) + " "), std::string::npos)
            << line;
      }
    }
  }
}

TEST_F(Frames, RunSelection) {
  const std::vector<std::string> all = expected_frames(*clip_, 4, 32, 18, true);
  struct Case {
    const char* first;
    const char* count;
    size_t from, to;  // expected frames
  };
  const Case cases[] = {
      {"5", "3", 5, 8},          {"0", "0", 0, kFrames},  {"37", "0", 37, kFrames},
      {"30", "500", 30, kFrames}, {"39", "1", 39, 40},    {"40", "1", 0, 0},
      {"41", "0", 0, 0},          {"18446744073709551615", "2", 0, 0},
      {"3", "18446744073709551615", 3, kFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("first ") + c.first + " count " + c.count);
    const Result r = frames({"gray", "32", "18", c.first, c.count});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == joined(all, c.from, c.to)) << r.out.size();
    EXPECT_EQ(decodes().size(), c.to - c.from);
  }
}

TEST_F(Frames, AFrameThatDoesNotDecodeIsAZeroRecord) {
  TempDir dir;
  crmclip::ClipOptions o = clip_options(12, 128, 64, 85);
  o.bad_frames = {7};  // damaged JPEG data
  const std::string damaged = dir / "damaged.crm";
  crmtest::write_clip(damaged, o);
  o.bad_frames.clear();
  const std::string clean = dir / "clean.crm";
  crmtest::write_clip(clean, o);
  struct Case {
    const char* why;
    std::string clip;
    Env env;
  };
  const Case cases[] = {
      {"damaged picture", damaged, {}},
      {"SDK told to refuse it", clean, {"TAVRO_CRMSDK_FAIL_FRAMES=7"}},
  };
  for (const Case& c : cases) {
    for (const char* threads : {"1", "5"}) {
      SCOPED_TRACE(std::string(c.why) + ", " + threads + " workers");
      std::vector<std::string> expected = expected_frames(clean, 2, 40, 30, false);
      expected[7].assign(expected[7].size(), '\0');
      Env env = c.env;
      env.push_back(std::string("TAVRO_CRM_THREADS=") + threads);
      const Result r = crmtest::run(crmtest::kProgram, {"rgb", c.clip, "40", "30"}, env);
      EXPECT_EQ(r.status, 5);
      EXPECT_EQ(r.err, "tavro-crm: frame 7 did not decode\n");
      EXPECT_TRUE(r.out == joined(expected, 0, 12)) << r.out.size();
    }
  }
}

TEST_F(Frames, WorkersThatCannotDecodeReportEveryFrameTheyClaim) {
  // Frames decoded at full size, slow enough that a worker that is not ready gets to
  // claim some of them before the others have claimed all.
  TempDir dir;
  const std::string clip = dir / "slow.crm";
  constexpr uint32_t kSlowFrames = 24;
  crmtest::write_clip(clip, clip_options(kSlowFrames, 1280, 720, 60));
  const std::vector<std::string> expected = expected_frames(clip, 1, 1280, 720, true);
  const std::string zero(1280 * 720, '\0');
  std::string every_message;
  for (uint32_t f = 0; f < kSlowFrames; ++f)
    every_message += "tavro-crm: frame " + std::to_string(f) + " did not decode\n";
  // Process references are numbered from 1 in the order the workers make them. A worker
  // that is not ready still claims frames, so some frames fail (status 5); which ones
  // depends on the claims, but each failed one is a zero record with its message, the
  // rest decode. With no worker ready every frame fails. That case comes last: a run
  // that waits for frames nobody claims ends at the time limit, not in a hang that would
  // hide the other case.
  struct Case {
    const char* refused;
    bool none_ready;
  };
  for (const Case& c : {Case{"2", false}, Case{"1,2,3", true}}) {
    SCOPED_TRACE(std::string("refused references ") + c.refused);
    std::remove(trace_.c_str());
    const Result r = crmtest::run(crmtest::kProgram, {"gray", clip, "1280", "720"},
                                  {"TAVRO_CRM_THREADS=3", "TAVRO_CRMSDK_TRACE=" + trace_,
                                   std::string("TAVRO_CRMSDK_REFUSE_PROCESS_REFS=") + c.refused},
                                  20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out.size(), kSlowFrames * zero.size());
    if (c.none_ready) {
      EXPECT_EQ(r.err, every_message);
      EXPECT_TRUE(r.out == std::string(kSlowFrames * zero.size(), '\0'));
      EXPECT_TRUE(decodes().empty());
      continue;
    }
    std::string messages;
    for (uint32_t f = 0; f < kSlowFrames && (f + 1) * zero.size() <= r.out.size(); ++f) {
      const std::string record = r.out.substr(f * zero.size(), zero.size());
      if (record == zero) {
        messages += "tavro-crm: frame " + std::to_string(f) + " did not decode\n";
      } else {
        EXPECT_TRUE(record == expected[f]) << "frame " << f;
      }
    }
    EXPECT_EQ(r.err, messages);
    EXPECT_EQ(decodes().size() + std::count(r.err.begin(), r.err.end(), '\n'), kSlowFrames);
  }
}

// Narrow records at each decode scale's own height (or one less) and at 2 rows: the
// resampler's vector code once wrote past such records. Every run writes exactly the
// expected records with 1 and with 8 workers. The runs of one height go at once (their
// output fits a pipe's buffer) to keep the sweep short.
TEST_F(Frames, NarrowRecordsAreExactAtEveryScale) {
  TempDir dir;
  const std::string clip = dir / "wide.crm";
  crmtest::write_clip(clip, clip_options(2, 640, 360, 50));
  for (const char* command : {"gray", "rgb"}) {
    const bool gray = std::strcmp(command, "gray") == 0;
    for (int h : kRacesChecked ? std::vector<int>{89} : std::vector<int>{2, 89, 180, 360}) {
      const uint32_t scale = h <= 90 ? 4 : h <= 180 ? 2 : 1;  // widths all fit a quarter
      struct Run {
        int w;
        const char* threads;
        crmtest::Child child;
      };
      std::vector<Run> runs;
      for (int w = 2; w <= 16; ++w) {
        for (const char* threads : {"1", "8"}) {
          runs.push_back({w, threads,
                          crmtest::spawn(crmtest::kProgram,
                                         {command, clip, std::to_string(w), std::to_string(h)},
                                         {std::string("TAVRO_CRM_THREADS=") + threads})});
        }
      }
      std::string expected;
      for (Run& run : runs) {
        SCOPED_TRACE(std::string(command) + " " + std::to_string(run.w) + "x" +
                     std::to_string(h) + " with " + run.threads + " workers");
        const Result r = crmtest::finish(run.child, 120);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), 2u * run.w * h * (gray ? 1 : 3));
        if (std::strcmp(run.threads, "1") == 0)
          expected = joined(expected_frames(clip, scale, run.w, h, gray), 0, 2);
        EXPECT_TRUE(r.out == expected);
      }
    }
  }
}

// A picture the resampler refuses (7 rows to 18,662) fails its frame: a zero record,
// its message, status 5; never a recycled record's old bytes written as a new frame.
TEST_F(Frames, APictureTheScalerRefusesFailsItsFrame) {
  TempDir dir;
  const std::string thin = dir / "thin.crm";
  crmtest::write_clip(thin, clip_options(3, 2303, 7, 50));
  const std::string messages =
      "tavro-crm: frame 0 did not decode\n"
      "tavro-crm: frame 1 did not decode\n"
      "tavro-crm: frame 2 did not decode\n";
  for (const char* command : {"gray", "rgb"}) {
    for (const char* threads : {"1", "8"}) {
      if (kRacesChecked && std::strcmp(threads, "1") == 0) continue;
      SCOPED_TRACE(std::string(command) + " with " + threads + " workers");
      const size_t record = 18662u * (std::strcmp(command, "gray") == 0 ? 2 : 9);
      const Result r =
          crmtest::run(crmtest::kProgram, {command, thin, std::strcmp(command, "gray") == 0 ? "2" : "3", "18662"},
                       {std::string("TAVRO_CRM_THREADS=") + threads});
      EXPECT_EQ(r.status, 5);
      EXPECT_EQ(r.err, messages);
      EXPECT_TRUE(r.out == std::string(3 * record, '\0')) << r.out.size();
    }
  }
}

// A clip whose tracks store 262,144 sample sizes each, alternating so that no two
// samples share a run (an 8 MiB index): the index is built once per run and shared,
// so eight workers take about the memory of one, not seven more indexes.
TEST_F(Frames, TheClipIndexIsHeldOncePerRun) {
  TempDir dir;
  const std::string clip = dir / "many.crm";
  constexpr uint32_t kSamples = 1u << 18;
  std::vector<uint32_t> sizes(kSamples);
  for (uint32_t i = 0; i < kSamples; ++i) sizes[i] = 16 + i % 2;
  crmclip::ClipOptions o = clip_options(1, 64, 32, 50);
  o.edit_moov = [&](crmclip::Box& moov) {
    for (crmclip::Box* trak : moov.children_of_type("trak")) {
      for (crmclip::Box& child : trak->find("mdia/minf/stbl")->children) {
        if (child.type == "stsz") child = crmclip::stsz_box(0, kSamples, sizes);
        if (child.type == "stsc") child = crmclip::stsc_box({{1, kSamples, 1}});
      }
    }
  };
  crmtest::write_clip(clip, o);
  long peak[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::string threads = i == 0 ? "1" : "8";
    const Result r = crmtest::run(crmtest::kProgram, {"gray", clip, "16", "16", "0", "1"},
                                  {"TAVRO_CRM_THREADS=" + threads});
    // Frame 0's video sample is now 16 bytes, too short for its picture, which the
    // SDK refuses: the run's status does not matter.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), 256u);
    peak[i] = r.peak_kib;
  }
  // Seven more indexes would be 56 MiB.
  EXPECT_LT(peak[1] - peak[0], 24 * 1024) << "1 worker: " << peak[0] << " KiB, 8 workers: "
                                          << peak[1] << " KiB";
}

// A 4 KB clip made sparse to 128 MiB whose tracks claim 8,388,608 samples of one
// size, as many as fit the file: a claim that costs the file one number costs the
// tool no memory for its count. info and an 8-worker run stay small whatever status
// they end with; the claim itself is accepted.
TEST_F(Frames, AClaimedSampleCountCostsNoMemory) {
  constexpr uint32_t kSamples = 8388608;
  for (uint32_t sample_size : {16u, 1u}) {
    SCOPED_TRACE(sample_size);
    TempDir dir;
    const std::string clip = dir / "sparse.crm";
    crmclip::ClipOptions o = clip_options(1, 64, 32, 50);
    o.edit_moov = [&](crmclip::Box& moov) {
      for (crmclip::Box* trak : moov.children_of_type("trak")) {
        for (crmclip::Box& child : trak->find("mdia/minf/stbl")->children) {
          if (child.type == "stsz") child = crmclip::stsz_box(sample_size, kSamples);
          if (child.type == "stsc") child = crmclip::stsc_box({{1, kSamples, 1}});
        }
      }
    };
    crmtest::write_clip(clip, o);
    ASSERT_EQ(truncate(clip.c_str(), off_t{128} << 20), 0);
    const Result info = crmtest::run(crmtest::kProgram, {"info", clip});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"frame_count\":8388608,"), std::string::npos) << info.out;
    EXPECT_LT(info.peak_kib, 64 * 1000) << "info";
    const Result run = crmtest::run(crmtest::kProgram, {"gray", clip, "16", "16", "0", "1"},
                                    {"TAVRO_CRM_THREADS=8"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out.size(), 256u);
    EXPECT_LT(run.peak_kib, 256 * 1000) << "8 workers";
  }
}

TEST_F(Frames, ScaleFollowsTheRequestedSizeAndTavroCrmFull) {
  TempDir dir;
  const std::string big = dir / "big.crm";
  crmtest::write_clip(big, clip_options(2, 6000, 3000, 30));
  struct Case {
    const char* w;
    const char* h;
    Env env;
    const char* scale;
  };
  const Case cases[] = {
      {"1500", "750", {}, " scale=4 "},
      {"1501", "750", {}, " scale=2 "},
      {"1500", "751", {}, " scale=2 "},
      {"3001", "750", {}, " scale=1 "},
      {"1500", "750", {"TAVRO_CRM_FULL="}, " scale=1 "},
      {"64", "64", {"TAVRO_CRM_FULL=0"}, " scale=1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.w) + "x" + c.h);
    const Result r = frames({"gray", c.w, c.h}, c.env, big);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 2u * std::stoul(c.w) * std::stoul(c.h));
    const std::vector<std::string> lines = decodes();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_NE(line.find(c.scale), std::string::npos) << line;
  }
}

TEST_F(Frames, ClipLookSwitchesTheDevelopmentParameters) {
  struct Case {
    Env env;
    const char* look;
  };
  const Case cases[] = {{{"TAVRO_CRM_CLIP_LOOK="}, "5,0x99999999"}, {{}, "3,0x0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.look);
    Env env = c.env;
    env.push_back("TAVRO_CRM_THREADS=1");
    const Result r = frames({"gray", "16", "16", "0", "2"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 2u * 16 * 16);
    const std::string look = c.look;
    EXPECT_EQ(decodes(),
              (std::vector<std::string>{
                  "decode ref=1 frame=0 scale=4 look=" + look + " status=0x0",
                  "decode ref=1 frame=1 scale=4 look=" + look + " status=0x0"}));
  }
}

TEST_F(Frames, WorkerCountFromTavroCrmThreads) {
  const std::map<std::string, size_t> cases = {{"0", 1}, {"1", 1}, {"-3", 1}, {"word", 1},
                                               {"2", 2}, {"12", 12}};
  for (const auto& [value, workers] : cases) {
    const Result r = frames({"gray", "16", "16", "0", "1"}, {"TAVRO_CRM_THREADS=" + value});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 256u);  // count 1: exactly one record
    EXPECT_EQ(crmtest::trace_lines(trace_, "process-ref create").size(), workers) << value;
  }
}

TEST_F(Frames, ClosedOutputEndsTheRunWithStatus6AndEveryWorkerJoined) {
  TempDir dir;
  const std::string clip = dir / "long.crm";
  crmtest::write_clip(clip, clip_options(150, 320, 180, 40));
  const size_t record = 320 * 180 * 3;
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " workers");
    std::remove(trace_.c_str());
    crmtest::Child child = crmtest::spawn(
        crmtest::kProgram, {"rgb", clip, "320", "180"},
        {std::string("TAVRO_CRM_THREADS=") + threads, "TAVRO_CRMSDK_TRACE=" + trace_});
    ASSERT_GT(child.pid, 0);
    std::string two;
    EXPECT_TRUE(crmtest::read_exactly(child.out_fd, 2 * record, &two));
    close(child.out_fd);
    child.out_fd = -1;
    const Result r = crmtest::finish(child, 20);
    EXPECT_FALSE(r.timed_out) << "tavro-crm did not end within 20 s of the pipe closing";
    EXPECT_EQ(r.status, 6) << r.err;
    // Every worker released its process reference before the SDK was shut down.
    const size_t created = crmtest::trace_lines(trace_, "process-ref create").size();
    EXPECT_EQ(created, static_cast<size_t>(std::atoi(threads)));
    EXPECT_EQ(crmtest::trace_lines(trace_, "process-ref release").size(), created);
    EXPECT_EQ(crmtest::trace_lines(trace_, "terminate"),
              std::vector<std::string>{"terminate open_refs=0"});
    // Claiming stopped: the workers did not go on through the whole clip.
    EXPECT_LT(decodes().size(), 2u + 16u + 8u + 2u);
  }
}

// The largest buffer, up to 1 MiB, this process may give a pipe.
int largest_pipe() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  int size = -1;
  for (int want = 1 << 20; size < 0 && want >= 4096; want /= 2) {
    size = fcntl(fds[1], F_SETPIPE_SZ, want);
  }
  close(fds[0]);
  close(fds[1]);
  return size;
}

// A host may hand over its pipe in non-blocking mode: a reader slower than the run must
// still get every record, with status 0, not a short write after the first few.
TEST_F(Frames, ANonBlockingPipeReadSlowlyGetsEveryRecord) {
  const std::string expected = joined(expected_frames(*clip_, 1, kWidth, kHeight, false), 0, kFrames);
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " workers");
    crmtest::Child child =
        crmtest::spawn(crmtest::kProgram, {"rgb", *clip_, std::to_string(kWidth),
                                           std::to_string(kHeight)},
                       {std::string("TAVRO_CRM_THREADS=") + threads},
                       crmtest::Stdout::kNonBlockingPipe);
    ASSERT_GT(child.pid, 0);
    std::string out;
    char buffer[16384];
    for (ssize_t n; (n = read(child.out_fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        ASSERT_EQ(errno, EINTR);
        continue;
      }
      out.append(buffer, static_cast<size_t>(n));
      usleep(500);  // far slower than the run: the pipe stays full
    }
    // The run grew the pipe (one buffer for both ends) as far as this process may.
    const int widened = fcntl(child.out_fd, F_GETPIPE_SZ);
    const Result r = crmtest::finish(child, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(widened, largest_pipe());
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
  }
}

// With no standard output at all, the first file the tool opens must not become it: here
// the SDK's trace file, opened for writing before the clip, would receive the records or
// the information object.
TEST_F(Frames, WithoutStandardOutputNoOpenedFileReceivesTheOutput) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"info", *clip_}, 6},
      {{"gray", *clip_, "16", "16"}, 6},
      {{"rgb", *clip_, "32", "18", "0", "3"}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::remove(trace_.c_str());
    const Result r = crmtest::run(crmtest::kProgram, c.args, {"TAVRO_CRMSDK_TRACE=" + trace_},
                                  60, crmtest::Stdout::kClosed);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string trace = crmtest::read_file(trace_);
    EXPECT_NE(trace.find("terminate"), std::string::npos) << "the SDK was not traced";
    // Trace lines are printable text; a record or the object would bring zero bytes or
    // braces into it.
    EXPECT_EQ(trace.find('{'), std::string::npos);
    EXPECT_EQ(trace.find('\0'), std::string::npos);
  }
}

}  // namespace
