// The overlay's endings without a display: the time limit, the watched
// process and the signals end it with status 0, and it prints nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shield/testing/x_session.h"

namespace tavro::shield::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pid that names no process: a child that has been reaped.
pid_t deadPid() {
  Child child = Child::spawn({"true"}, "");
  const pid_t pid = child.pid();
  child.wait(5s);
  return pid;
}

class Overlay {
 public:
  explicit Overlay(std::vector<std::string> args) {
    args.insert(args.begin(), TAVRO_SHIELD_BIN);
    stderrFd_ = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    started_ = Clock::now();
    Child::Options options;
    options.captureStdout = true;
    options.passFds = {{stderrFd_, 2}};
    options.cwd = dir_.path();
    // Every probe of the watched process is traced (see kill_trace.cc).
    options.env = {"LD_PRELOAD=" KILL_TRACE_LIB, "TAVRO_TEST_KILL_TRACE=" + (dir_ / "kills")};
    child_ = Child::spawn(args, "", options);
    close(stderrFd_);
  }

  // Waits for the end; the wait status, or nothing at timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const std::optional<int> status = child_.wait(timeout);
    if (status) elapsed_ = Clock::now() - started_;
    return status;
  }
  double seconds() const { return std::chrono::duration<double>(elapsed_).count(); }

  // Each kill() the overlay made so far: when (monotonic seconds), to whom,
  // which signal.
  struct Kill {
    double when;
    long pid;
    int signal;
  };
  std::vector<Kill> kills() {
    std::vector<Kill> out;
    std::istringstream in(read_file(dir_ / "kills"));
    Kill k{};
    while (in >> k.when >> k.pid >> k.signal) out.push_back(k);
    return out;
  }
  bool running() { return child_.running(); }
  void signal(int sig) { child_.signal(sig); }
  // Everything written to stdout and stderr.
  std::string output() { return child_.readAll(2s) + read_file(dir_ / "stderr"); }

 private:
  TempDir dir_;
  int stderrFd_ = -1;
  Clock::time_point started_;
  Clock::duration elapsed_{};
  Child child_;
};

void expectCleanExit(Overlay& overlay, std::optional<int> status) {
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(overlay.output(), "");
}

TEST(Lifecycle, ExpiredTimeLimitEndsOnTheFirstTick) {
  for (const char* limit : {"0", "-5", "1e-9"}) {
    SCOPED_TRACE(limit);
    Overlay overlay({"0", limit});
    expectCleanExit(overlay, overlay.wait(5s));
    // The first tick comes 0.4 s after start-up, not before.
    EXPECT_GE(overlay.seconds(), 0.35);
    EXPECT_LT(overlay.seconds(), 2.0);
  }
}

TEST(Lifecycle, TimeLimitPassesAfterItsSeconds) {
  Overlay overlay({"0", "1.0"});
  expectCleanExit(overlay, overlay.wait(5s));
  // The first tick past 1.0 s is the third, at 1.2 s.
  EXPECT_GE(overlay.seconds(), 1.0);
  EXPECT_LT(overlay.seconds(), 2.5);
}

TEST(Lifecycle, NanLimitNeverPasses) {
  Overlay overlay({"0", "nan"});
  EXPECT_FALSE(overlay.wait(1500ms).has_value());
  overlay.signal(SIGTERM);
  expectCleanExit(overlay, overlay.wait(5s));
}

TEST(Lifecycle, SignalsEndItWithStatusZero) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Overlay overlay({});
    EXPECT_FALSE(overlay.wait(600ms).has_value());
    overlay.signal(sig);
    expectCleanExit(overlay, overlay.wait(5s));
  }
}

TEST(Lifecycle, WatchedProcessExitEndsItWithinASecond) {
  Child watched = Child::spawn({"sleep", "60"}, "");
  Overlay overlay({std::to_string(watched.pid()), "60"});
  EXPECT_FALSE(overlay.wait(800ms).has_value());
  watched.stop();  // ended and reaped: the pid is gone
  const auto gone = Clock::now();
  const std::optional<int> status = overlay.wait(5s);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - gone).count(), 1.0);
  expectCleanExit(overlay, status);
}

TEST(Lifecycle, TickProbesTheWatchedProcessEveryFourTenthsOfASecond) {
  // Latencies on a busy machine stretch; the mean gap over several seconds
  // does not, and pins the period.
  Child watched = Child::spawn({"sleep", "60"}, "");
  Overlay overlay({std::to_string(watched.pid()), "60"});
  constexpr size_t kProbes = 10;
  ASSERT_TRUE(pollUntil([&] { return overlay.kills().size() >= kProbes; }, 20s))
      << overlay.kills().size() << " probes";
  overlay.signal(SIGTERM);
  expectCleanExit(overlay, overlay.wait(5s));
  const std::vector<Overlay::Kill> kills = overlay.kills();
  for (const Overlay::Kill& k : kills) {
    EXPECT_EQ(k.pid, watched.pid());
    EXPECT_EQ(k.signal, 0);
  }
  const double mean =
      (kills.back().when - kills.front().when) / static_cast<double>(kills.size() - 1);
  EXPECT_GE(mean, 0.3);
  EXPECT_LE(mean, 0.5);
}

TEST(Lifecycle, WatchPidThatIsNotAStrictNumberWatchesNothing) {
  const std::string pid = std::to_string(deadPid());
  struct Case {
    std::string text;
    bool watched;
  };
  const Case cases[] = {
      {pid, true},
      {"+" + pid, true},
      {" " + pid, false},           // a leading space
      {pid + "x", false},           // trailing letters
      {"-" + pid, false},           // negative: a process group, never watched
      {"0", false},                 // zero: our own group, never watched
      {pid + "0000000000", false},  // beyond 32 bits
      {"", false},
  };
  // All at once: each one that watches nothing runs for the whole limit.
  std::vector<std::unique_ptr<Overlay>> overlays;
  for (const Case& c : cases) {
    overlays.push_back(std::make_unique<Overlay>(std::vector<std::string>{c.text, "3"}));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("\"" + cases[i].text + "\"");
    Overlay& overlay = *overlays[i];
    const std::optional<int> status = overlay.wait(5s);
    expectCleanExit(overlay, status);
    // A process that exists (the overlay's own group for 0) looks the same
    // watched or not; the probes themselves tell.
    const std::vector<Overlay::Kill> kills = overlay.kills();
    if (cases[i].watched) {
      EXPECT_LT(overlay.seconds(), 2.5);  // an early tick finds it gone
      ASSERT_FALSE(kills.empty());
      for (const Overlay::Kill& k : kills) EXPECT_EQ(k.pid, std::stol(pid));
    } else {
      EXPECT_GE(overlay.seconds(), 3.0);  // only the time limit ended it
      EXPECT_TRUE(kills.empty()) << kills.size() << " probes, the first of pid " << kills[0].pid;
    }
  }
}

}  // namespace
}  // namespace tavro::shield::testing
