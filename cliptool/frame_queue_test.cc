/*
 * Checks that FrameQueue turns results arriving in any order into one stream in frame order, with
 * the matching status and messages. Good records carry their frame number, so the bytes read back
 * show which frame landed where. The writer runs on the test's own thread, with results put
 * beforehand, from its hook's jobs or from worker threads. Threads are joined only after
 * write_frames() has returned, because a worker can sit in claim() until the writer advances or
 * stops the queue.
 */
#include "frame_queue.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output.h"
#include "tools/testsupport/counted_new.h"
#include "tools/testsupport/temp_dir.h"

namespace cliptool {
namespace {

// Exactly the size of the uint64_t frame number, so a whole number fits in a record and can be
// read back from it.
constexpr size_t kRecord = 8;

// A record that names its frame: the frame number, little-endian.
Out record_of(uint64_t frame, size_t size = kRecord) {
  Out out;
  out.data.assign(size, 0);
  // The min keeps the copy inside a record shorter than 8 bytes; in a longer one the bytes after
  // the number stay zero.
  std::memcpy(out.data.data(), &frame, std::min(size, sizeof frame));
  out.ok = true;
  return out;
}

using tavro::testsupport::read_all;

// Output and diagnostics of one writer run, in temporary files.
struct Capture {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  ~Capture() {
    std::fclose(out);
    std::fclose(err);
  }
  // The sink only borrows the two streams, so the Capture has to outlive the write_frames() call
  // that uses it.
  FrameQueue::Sink sink(size_t record = kRecord) {
    return {"tavro-crm", record, out, err};
  }
};

void expect_frames_in_order(const std::string& bytes, uint64_t first,
                            uint64_t end) {
  // Has to come first: the copies below rely on this length to stay inside the string. Frames 5 to
  // 3004 must give 3000 * 8 = 24000 bytes.
  ASSERT_EQ(bytes.size(), (end - first) * kRecord);
  for (uint64_t f = first; f < end; ++f) {
    uint64_t got;
    std::memcpy(&got, bytes.data() + (f - first) * kRecord, sizeof got);
    ASSERT_EQ(got, f) << "record " << f - first;
  }
}

TEST(FrameQueue, ManyWorkersFinishingOutOfOrderAreWrittenInOrder) {
  constexpr uint64_t kFirst = 5, kEnd = 3005;
  FrameQueue queue(kFirst, kEnd);
  // Can trail the queue's own next_write_ by one, since write_frames() sets that to N before it
  // calls the hook with N. A worker may then claim N+15 while this still reads N-1, which the
  // extra 1 in the check allows: N+15 < (N-1)+17.
  std::atomic<uint64_t> next_write{kFirst};
  std::atomic<bool> window_kept{true};
  std::atomic<int> reused{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      std::mt19937 random(i);
      uint64_t f;
      while (queue.claim(&f)) {
        // The hook publishes next_write before the writer waits, so a
        // claim can be at most lookahead frames past the value seen here.
        if (f >= next_write.load() + FrameQueue::kDefaultLookahead + 1)
          window_kept = false;
        if (random() % 4 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        if (i % 2 == 0) {
          queue.put(f, record_of(f));
          continue;
        }
        // Half the workers fill buffers the writer hands back.
        Out out;
        out.data = queue.take_buffer();
        // A recycled buffer keeps the size of the record it held, so a non-empty one shows that it
        // came back from the writer.
        if (!out.data.empty()) ++reused;
        // Grows an empty vector and leaves a recycled 8-byte one alone; the copy below then
        // overwrites all 8 bytes, so nothing of the earlier frame remains.
        out.data.resize(kRecord);
        std::memcpy(out.data.data(), &f, sizeof f);
        out.ok = true;
        queue.put(f, std::move(out));
      }
    });
  }
  Capture capture;
  const int status = queue.write_frames(
      capture.sink(), [&](uint64_t next) { next_write = next; });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(window_kept);
  EXPECT_GT(reused.load(), 0);
  expect_frames_in_order(read_all(capture.out), kFirst, kEnd);
  EXPECT_EQ(read_all(capture.err), "");
}

TEST(FrameQueue, OneWorkerStaysWithinTheLookahead) {
  FrameQueue queue(0, 40);
  std::atomic<uint64_t> claimed{0};
  std::thread worker([&] {
    uint64_t f;
    while (queue.claim(&f)) {
      // A count rather than a frame number: after frame 15 it reads 16, and the claim of frame 16
      // waits because 16 - 0 is not below the lookahead.
      claimed = f + 1;
      queue.put(f, record_of(f));
    }
  });
  // With no writer running the worker must reach 16 claims (however slowly the machine
  // runs it) and then stay there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (claimed.load() < FrameQueue::kDefaultLookahead &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(claimed.load(), FrameQueue::kDefaultLookahead);
  // Gives a worker that could pass the window time to do so before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(claimed.load(), FrameQueue::kDefaultLookahead);
  Capture capture;
  // Each record written moves the window on by one frame, which lets the waiting worker go on to
  // frame 39 and then end.
  EXPECT_EQ(queue.write_frames(capture.sink()), 0);
  worker.join();
  EXPECT_EQ(claimed.load(), 40u);
  expect_frames_in_order(read_all(capture.out), 0, 40);
}

// A failed frame is a zero record with its message, whatever its Out still carries:
// nothing, or (as SDK callbacks leave it) a full-size record of stale bytes.
TEST(FrameQueue, FailedFrameIsAZeroRecordWithOneMessage) {
  Out stale = record_of(3);
  // Makes each stale byte nonzero (0x03 becomes 0x43, 0x00 becomes 0x40), so one that leaked into
  // the output would fail the zero check.
  for (auto& byte : stale.data) byte |= 0x40;
  stale.ok = false;
  const std::pair<const char*, Out> failures[] = {{"empty", Out{}}, {"full-size, stale", stale}};
  for (const auto& [why, failed] : failures) {
    SCOPED_TRACE(why);
    FrameQueue queue(0, 6);
    for (uint64_t f = 0; f < 6; ++f) {
      if (f == 3) {
        queue.put(f, failed);
      } else {
        Out out = record_of(f);
        for (auto& byte : out.data) byte |= 0x80;  // no zero byte in good records
        queue.put(f, std::move(out));
      }
    }
    Capture capture;
    EXPECT_EQ(queue.write_frames(capture.sink()), 5);
    const std::string bytes = read_all(capture.out);
    ASSERT_EQ(bytes.size(), 6 * kRecord);
    for (size_t i = 0; i < bytes.size(); ++i) {
      const bool in_frame_3 = i / kRecord == 3;
      // Works in both directions: bytes 24 to 31 must be zero and no other byte may be.
      ASSERT_EQ(bytes[i] == 0, in_frame_3) << "byte " << i;
    }
    EXPECT_EQ(read_all(capture.err), "tavro-crm: frame 3 did not decode\n");
  }
}

TEST(FrameQueue, RecordOfTheWrongSizeCountsAsFailed) {
  FrameQueue queue(10, 12);
  // Nine bytes with ok set: the writer compares the size with record_size and writes zeros instead
  // of cutting the record short.
  queue.put(10, record_of(10, kRecord + 1));
  queue.put(11, record_of(11));
  Capture capture;
  FrameQueue::Sink sink = capture.sink();
  sink.tool = "tavro-braw";
  EXPECT_EQ(queue.write_frames(sink), 5);  // a later success keeps 5
  const std::string bytes = read_all(capture.out);
  ASSERT_EQ(bytes.size(), 2 * kRecord);
  EXPECT_EQ(bytes.substr(0, kRecord), std::string(kRecord, '\0'));
  EXPECT_EQ(read_all(capture.err), "tavro-braw: frame 10 did not decode\n");
}

TEST(FrameQueue, LaterResultForAFrameReplacesTheEarlier) {
  FrameQueue queue(0, 2);
  // If this failed result were kept, the run would end with 5 and a message instead of 0 and none.
  queue.put(0, Out{});
  queue.put(0, record_of(0));
  queue.put(1, record_of(1));
  queue.put(1, record_of(1));
  queue.put(7, Out{});  // outside the run: dropped, never waited for
  Capture capture;
  EXPECT_EQ(queue.write_frames(capture.sink()), 0);
  expect_frames_in_order(read_all(capture.out), 0, 2);
  EXPECT_EQ(read_all(capture.err), "");
}

TEST(FrameQueue, RunWithoutProducersEndsWithFailUnclaimed) {
  FrameQueue queue(0, 3);
  // Lowers failed_from_ to 0, so the writer waits for no frame, finds no pending entry and treats
  // its default Out as failed.
  queue.fail_unclaimed();
  uint64_t f;
  EXPECT_FALSE(queue.claim(&f));
  Capture capture;
  EXPECT_EQ(queue.write_frames(capture.sink()), 5);
  EXPECT_EQ(read_all(capture.out), std::string(3 * kRecord, '\0'));
  EXPECT_EQ(read_all(capture.err),
            "tavro-crm: frame 0 did not decode\n"
            "tavro-crm: frame 1 did not decode\n"
            "tavro-crm: frame 2 did not decode\n");
}

TEST(FrameQueue, RecordsFollowWhatTheStreamBufferedBefore) {
  FrameQueue queue(0, 1);
  queue.put(0, record_of(0));
  Capture capture;
  std::fputs("head", capture.out);  // still in the stdio buffer
  EXPECT_EQ(queue.write_frames(capture.sink()), 0);
  EXPECT_EQ(read_all(capture.out).substr(0, 4), "head");
}

// A pipe whose reader has gone away, as when the host closes standard output.
FILE* closed_pipe() {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  close(fds[0]);
  return fdopen(fds[1], "w");
}

TEST(FrameQueue, ClosedOutputEndsWithStatus6AndWorkersCanBeJoined) {
  // Writing to a pipe without a reader raises SIGPIPE, whose default action would end the process
  // before a status could be returned.
  ignore_sigpipe();
  FILE* out = closed_pipe();
  ASSERT_NE(out, nullptr);
  FILE* err = std::tmpfile();
  constexpr size_t kBig = 64 * 1024;
  FrameQueue queue(0, 100000);
  std::atomic<int> produced{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      uint64_t f;
      while (queue.claim(&f)) {
        queue.put(f, record_of(f, kBig));
        ++produced;
      }
    });
  }
  EXPECT_EQ(queue.write_frames({"tavro-crm", kBig, out, err}), 6);
  for (auto& worker : workers) worker.join();  // must not hang
  // If the write of frame 0 fails, next_write_ stays 0 and only frames 0 to 15 can be claimed, 16
  // in all; the bound of 17 leaves room for one more.
  EXPECT_LE(produced.load(), 1 + static_cast<int>(FrameQueue::kDefaultLookahead));
  EXPECT_EQ(read_all(err), "");
  std::fclose(out);
  std::fclose(err);
}

TEST(FrameQueue, ShortWriteAfterAFailedFrameGives6) {
  ignore_sigpipe();
  FILE* out = closed_pipe();
  ASSERT_NE(out, nullptr);
  FILE* err = std::tmpfile();
  FrameQueue queue(0, 2);
  queue.put(0, Out{});
  queue.put(1, record_of(1));
  // Frame 0 sets the status to 5 and prints its message before its zero record is written; the
  // output failure then replaces 5 with 6.
  EXPECT_EQ(queue.write_frames({"tavro-crm", kRecord, out, err}), 6);
  EXPECT_EQ(read_all(err), "tavro-crm: frame 0 did not decode\n");
  std::fclose(out);
  std::fclose(err);
}

// tavro-braw's shape: the writer thread submits jobs between records (at
// most six outstanding); other threads finish them in reverse order.
TEST(FrameQueue, JobsSubmittedFromTheHookFinishInAnyOrder) {
  constexpr uint64_t kEnd = 200;
  FrameQueue queue(0, kEnd);
  std::atomic<int> in_flight{0};
  // Needs no lock, like hook_calls and jobs: the hook runs on the thread that calls
  // write_frames(). Only in_flight is shared with the jobs.
  uint64_t next_submit = 0;
  std::vector<uint64_t> hook_calls;
  std::vector<std::thread> jobs;
  auto submit = [&](uint64_t next_write) {
    hook_calls.push_back(next_write);
    while (next_submit < kEnd && in_flight <= 5) {
      const uint64_t f = next_submit++;
      ++in_flight;
      // Later frames finish sooner.
      const auto delay = std::chrono::microseconds(50 * (6 - f % 6));
      // Frame 0 sleeps 300 microseconds and frame 5 only 50. Both f and delay are captured by
      // value because they go out of scope while the job still runs.
      jobs.emplace_back([&, f, delay] {
        std::this_thread::sleep_for(delay);
        if (f == 42) {
          queue.put(f, Out{});
        } else {
          queue.put(f, record_of(f));
        }
        --in_flight;
      });
    }
  };
  Capture capture;
  EXPECT_EQ(queue.write_frames(capture.sink(), submit), 5);
  // A job still touches in_flight after its put(), and destroying a joinable std::thread would
  // terminate the program.
  for (auto& job : jobs) job.join();
  ASSERT_EQ(hook_calls.size(), kEnd);
  for (uint64_t f = 0; f < kEnd; ++f) EXPECT_EQ(hook_calls[f], f);
  const std::string bytes = read_all(capture.out);
  ASSERT_EQ(bytes.size(), kEnd * kRecord);
  for (uint64_t f = 0; f < kEnd; ++f) {
    uint64_t got;
    std::memcpy(&got, bytes.data() + f * kRecord, sizeof got);
    // Frame 0 reads as 0 whether it decoded or not; the single message checked below is what tells
    // the two apart.
    EXPECT_EQ(got, f == 42 ? 0 : f);
  }
  EXPECT_EQ(read_all(capture.err), "tavro-crm: frame 42 did not decode\n");
}

TEST(FrameQueue, HandingOverFramesAndFailingUnclaimedOnesAllocateNothing) {
  constexpr uint64_t kEnd = 200;
  // The constructor makes four map nodes before counting starts, so 200 frames get through without
  // allocating only if the writer hands each node back for reuse.
  FrameQueue queue(0, kEnd, 4);
  std::vector<Out> outs;
  // Built ahead so that the records' own allocations stay out of the count. Frames 3, 10, 17 and
  // so on are failed ones.
  for (uint64_t f = 0; f < kEnd; ++f) outs.push_back(f % 7 == 3 ? Out{} : record_of(f));
  tavro::testsupport::counted_news = 0;
  std::thread producer([&] {
    tavro::testsupport::count_news = true;
    uint64_t f;
    while (queue.claim(&f)) queue.put(f, std::move(outs[f]));
  });
  Capture capture;
  tavro::testsupport::count_news = true;
  EXPECT_EQ(queue.write_frames(capture.sink()), 5);
  tavro::testsupport::count_news = false;
  // Joining first makes sure that the producer's last put() is included in the count.
  producer.join();
  EXPECT_EQ(tavro::testsupport::counted_news.load(), 0);
  const std::string bytes = read_all(capture.out);
  ASSERT_EQ(bytes.size(), kEnd * kRecord);
  for (uint64_t f = 0; f < kEnd; ++f) {
    uint64_t got;
    std::memcpy(&got, bytes.data() + f * kRecord, sizeof got);
    EXPECT_EQ(got, f % 7 == 3 ? 0 : f);
  }

  // A run whose workers could not start: every frame fails, none costs an entry.
  constexpr uint64_t kUnclaimed = 100000;
  FrameQueue unstarted(0, kUnclaimed);
  tavro::testsupport::counted_news = 0;
  tavro::testsupport::count_news = true;
  // Changes only failed_from_ and next_claim_, so the cost is the same for 100000 frames as for
  // one.
  unstarted.fail_unclaimed();
  tavro::testsupport::count_news = false;
  EXPECT_EQ(tavro::testsupport::counted_news.load(), 0);
  Capture failed;
  EXPECT_EQ(unstarted.write_frames(failed.sink()), 5);
  EXPECT_EQ(read_all(failed.out), std::string(kUnclaimed * kRecord, '\0'));
  const std::string err = read_all(failed.err);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(kUnclaimed));
  EXPECT_NE(err.find("tavro-crm: frame 99999 did not decode\n"), std::string::npos);
}

TEST(FrameQueue, EmptyRunWritesNothing) {
  // With first equal to end the window is empty, claim() returns false without waiting, and the
  // writer's loop body never runs.
  FrameQueue queue(4, 4);
  uint64_t f;
  EXPECT_FALSE(queue.claim(&f));
  Capture capture;
  EXPECT_EQ(queue.write_frames(capture.sink()), 0);
  EXPECT_EQ(read_all(capture.out), "");
}

}  // namespace
}  // namespace cliptool
