// The stand-in's threads: callbacks from several workers at once, every job ending
// exactly once under load, reverse mode and codec release with jobs outstanding.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "BlackmagicRawAPI.h"
#include "clip.h"
#include "session.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using brawsdk_test::Collector;
using brawsdk_test::Env;
using brawsdk_test::Opened;
using tavro::testsupport::TempDir;

std::string write_clip(const TempDir& dir, uint64_t frames) {
  brawclip::ClipOptions o;
  o.width = 96;
  o.height = 54;
  o.frames = frames;
  o.distinct = 7;
  const std::string path = dir / "threads.braw";
  std::string error;
  EXPECT_TRUE(brawclip::write_clip(path, o, &error)) << error;
  return path;
}

// The first load races with itself: every thread gets a factory from one library.
TEST(BrawSdkThreads, ConcurrentFirstLoadsShareOneLibrary) {
  std::vector<std::thread> threads;
  std::vector<IBlackmagicRawFactory*> factories(8, nullptr);
  for (size_t i = 0; i < factories.size(); ++i) {
    threads.emplace_back([&factories, i] { factories[i] = brawsdk_test::make_factory(); });
  }
  for (std::thread& t : threads) t.join();
  for (IBlackmagicRawFactory* f : factories) {
    ASSERT_NE(f, nullptr);
    Variant v;
    EXPECT_EQ(VariantInit(&v), S_OK);
    f->Release();
  }
}

TEST(BrawSdkThreads, CallsBackFromSeveralThreadsAtOnce) {
  TempDir dir("brawsdk-threads");
  const std::string path = write_clip(dir, 4);
  Env env({{"TAVRO_BRAWSDK_THREADS", "4"}});
  Opened s;
  brawsdk_test::open(path, &s);
  ASSERT_EQ(s.open_status, S_OK);
  // The first two callbacks wait for each other: only two threads calling back at
  // the same time get both through (a generous limit keeps a failure from hanging).
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  bool met = false;
  std::set<std::thread::id> threads;
  Collector c;
  c.on_process = [&](uint64_t) {
    std::unique_lock<std::mutex> lock(m);
    threads.insert(std::this_thread::get_id());
    if (++inside <= 2) {
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 2; })) met = true;
    }
  };
  ASSERT_EQ(s.codec->SetCallback(&c), S_OK);
  for (uint64_t f = 0; f < 4; ++f) ASSERT_EQ(c.submit(s.clip.get(), f), S_OK);
  ASSERT_EQ(s.codec->FlushJobs(), S_OK);
  EXPECT_TRUE(met) << "two callbacks were never running at the same time";
  EXPECT_GE(threads.size(), 2u);
  EXPECT_NE(threads.count(std::this_thread::get_id()), 1u);
}

TEST(BrawSdkThreads, EveryFrameEndsOnceUnderLoad) {
  TempDir dir("brawsdk-threads");
  const uint64_t n = 150;
  const std::string path = write_clip(dir, n);
  Env env({{"TAVRO_BRAWSDK_THREADS", "8"}, {"TAVRO_BRAWSDK_FAIL_FRAMES", "7,70"}});
  Opened s;
  brawsdk_test::open(path, &s);
  ASSERT_EQ(s.open_status, S_OK);
  Collector c;
  c.scale = blackmagicRawResolutionScaleHalf;
  ASSERT_EQ(s.codec->SetCallback(&c), S_OK);
  for (uint64_t f = 0; f < n; ++f) ASSERT_EQ(c.submit(s.clip.get(), f), S_OK);
  ASSERT_EQ(s.codec->FlushJobs(), S_OK);
  const auto order = c.finish_order();
  EXPECT_EQ(order.size(), n) << "a frame ended twice or not at all";
  const auto results = c.results();
  ASSERT_EQ(results.size(), n);
  for (const auto& [frame, r] : results) {
    if (frame == 7 || frame == 70) {
      EXPECT_NE(r.process, S_OK);
    } else {
      ASSERT_EQ(r.process, S_OK) << frame;
      EXPECT_EQ(r.width, 48u);
      EXPECT_EQ(r.pixels.size(), 48u * 27u * 4u);
    }
  }
  // Frames sharing a picture decode to the same pixels, whichever thread did it.
  EXPECT_EQ(results.at(3).pixels, results.at(10).pixels);
  EXPECT_NE(results.at(3).pixels, results.at(4).pixels);
}

// A caller that keeps at most six frames in flight, as the tool does, while the
// codec finishes each batch last frame first.
TEST(BrawSdkThreads, ReverseModeWithABoundedWindow) {
  TempDir dir("brawsdk-threads");
  const uint64_t n = 40;
  const std::string path = write_clip(dir, n);
  Env env({{"TAVRO_BRAWSDK_REVERSE", "6"}, {"TAVRO_BRAWSDK_THREADS", "3"}});
  Opened s;
  brawsdk_test::open(path, &s);
  Collector c;
  ASSERT_EQ(s.codec->SetCallback(&c), S_OK);
  uint64_t submitted = 0;
  while (c.finished() < n) {
    while (submitted < n && submitted - c.finished() < 6) {
      ASSERT_EQ(c.submit(s.clip.get(), submitted++), S_OK);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(s.codec->FlushJobs(), S_OK);
  const auto order = c.finish_order();
  ASSERT_EQ(order.size(), n);
  EXPECT_EQ(std::set<uint64_t>(order.begin(), order.end()).size(), n);
  size_t descents = 0;
  for (size_t i = 1; i < order.size(); ++i) descents += order[i] < order[i - 1];
  EXPECT_GT(descents, n / 2) << "frames should mostly finish in descending order";
}

TEST(BrawSdkThreads, ReleasingTheCodecWaitsForOutstandingJobs) {
  TempDir dir("brawsdk-threads");
  const uint64_t n = 30;
  const std::string path = write_clip(dir, n);
  Collector c;
  {
    Opened s;
    brawsdk_test::open(path, &s);
    ASSERT_EQ(s.codec->SetCallback(&c), S_OK);
    for (uint64_t f = 0; f < n; ++f) ASSERT_EQ(c.submit(s.clip.get(), f), S_OK);
    // No flush: the clip goes first, then the codec, which must wait for its jobs.
  }
  EXPECT_EQ(c.finished(), n);
}

}  // namespace
