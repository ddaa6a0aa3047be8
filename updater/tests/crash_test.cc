// Crash safety of an installation: the updater is killed with SIGKILL at every
// step of the installation (through the test build's crash hook) and at
// hundreds of random moments of a whole run. Whatever the moment, a complete
// bundle, old or new, never a mixture, must remain: at the installed path when
// the contents folders are exchanged; at the installed path or at the old
// copy's path when the rename fallback is used.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "updater/fingerprint.h"
#include "updater/tests/support.h"

extern char** environ;

namespace tavro::updater::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRandomRunsPerLayout = 120;

// The old bundle has a Contents folder when the exchange is to be used; without
// one the installation takes the rename fallback.
void make_old(const std::string& path, bool with_contents) {
  if (with_contents) {
    make_bundle(path, "1");
    for (int i = 0; i < 24; ++i) write_file(path + "/Contents/Resources/old-" + std::to_string(i), "1");
  } else {
    for (int i = 0; i < 24; ++i) write_file(path + "/Legacy/old-" + std::to_string(i), "1");
  }
}

void make_new(const std::string& path) {
  make_bundle(path, "2");
  for (int i = 0; i < 24; ++i) write_file(path + "/Contents/Resources/new-" + std::to_string(i), "2");
}

std::optional<Digest> digest_of(const std::string& root) {
  Digest digest{};
  if (fingerprint(root, digest) != 0) return std::nullopt;
  return digest;
}

// Reaps every child and orphan left, such as a tool the killed updater started.
void reap_all() {
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) break;
  }
}

struct Tally {
  int runs = 0;
  int killed = 0;
  int completed = 0;
  int target_old = 0;
  int target_new = 0;
  int only_old_copy = 0;
};

enum class Kill { at_step, updater_after_delay, group_after_delay };

struct Layout {
  bool exchange;
  Digest old_digest;
  Digest new_digest;
};

struct RunResult {
  int status;             // the updater's exit status, 128 + 9 when killed
  long elapsed_us;        // from its start to its end
};

// One run: a fresh installed and staged bundle, the updater started and killed
// as asked.
RunResult run_once(const Scratch& scratch, const Layout& layout, int index, Kill kill_how, long value,
             Tally& tally) {
  const std::string dir = scratch / ("run-" + std::to_string(index));
  const std::string target = dir + "/Tavro.app";
  const std::string staged = dir + "/Tavro.app.staged";
  make_old(target, layout.exchange);
  make_new(staged);

  if (kill_how == Kill::at_step)
    setenv("TAVRO_UPDATER_TEST_CRASH_AT", std::to_string(value).c_str(), 1);
  else
    unsetenv("TAVRO_UPDATER_TEST_CRASH_AT");
  const std::string host = std::to_string(dead_pid());
  std::vector<std::string> argv = {UPDATER_TEST_PROGRAM, host, "direct", staged, target, target};
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto start = Clock::now();
  EXPECT_EQ(posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (kill_how != Kill::at_step) {
    std::this_thread::sleep_for(std::chrono::microseconds(value));
    kill(kill_how == Kill::group_after_delay ? -pid : pid, SIGKILL);
  }
  const int status = wait_exit(pid);
  const long elapsed_us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  reap_all();

  ++tally.runs;
  if (status == 128 + SIGKILL) ++tally.killed;
  if (status == 0) ++tally.completed;
  const std::optional<Digest> installed = digest_of(target);
  const std::optional<Digest> old_copy = digest_of(target + ".old-" + std::to_string(pid));
  const bool target_old = installed == layout.old_digest;
  const bool target_new = installed == layout.new_digest;
  tally.target_old += target_old;
  tally.target_new += target_new;
  if (!target_old && !target_new && old_copy == layout.old_digest) ++tally.only_old_copy;

  if (layout.exchange) {
    EXPECT_TRUE(target_old || target_new) << "run " << index << ": installed path incomplete";
  } else {
    EXPECT_TRUE(target_old || target_new || old_copy == layout.old_digest)
        << "run " << index << ": no complete bundle at the installed path or the old copy";
  }
  if (status == 0) {
    EXPECT_TRUE(target_new) << "run " << index;
  }
  fs::remove_all(dir);
  return {status, elapsed_us};
}

void exercise(bool exchange, const char* name) {
  Scratch scratch;
  become_subreaper();
  prepare_environment(scratch);
  setenv("TAVRO_UPDATER_TEST_TIME_DIVISOR", "1000", 1);

  Layout layout{exchange, {}, {}};
  make_old(scratch / "old.app", exchange);
  make_new(scratch / "new.app");
  ASSERT_EQ(fingerprint(scratch / "old.app", layout.old_digest), 0);
  ASSERT_EQ(fingerprint(scratch / "new.app", layout.new_digest), 0);

  Tally tally;
  int index = 0;
  // Every step the crash hook knows, until a run goes through untouched.
  int steps = 0;
  for (long step = 1; step < 50; ++step) {
    if (run_once(scratch, layout, index++, Kill::at_step, step, tally).status != 128 + SIGKILL)
      break;
    ++steps;
  }
  EXPECT_GE(steps, 5);

  // How long a whole run takes, then kills at random moments within it.
  const RunResult whole = run_once(scratch, layout, index++, Kill::at_step, 0, tally);
  EXPECT_EQ(whole.status, 0);
  const long whole_us = std::max<long>(1000, whole.elapsed_us);
  const unsigned seed = 20240611u + (exchange ? 1u : 0u);
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> moment(0, whole_us);
  for (int i = 0; i < kRandomRunsPerLayout; ++i) {
    const Kill how = i % 2 == 0 ? Kill::updater_after_delay : Kill::group_after_delay;
    run_once(scratch, layout, index++, how, moment(random), tally);
  }
  std::printf(
      "%s: %d runs (%d steps by hook, %d at random moments over %ld us, seed %u): %d killed, "
      "%d completed; afterwards the installed path held the old bundle %d times, the new one "
      "%d times, and only the old copy held it %d times\n",
      name, tally.runs, steps, kRandomRunsPerLayout, whole_us, seed, tally.killed,
      tally.completed, tally.target_old, tally.target_new, tally.only_old_copy);
  std::fflush(stdout);
  if (!exchange) {
    EXPECT_GT(tally.only_old_copy, 0) << "no kill landed between the two renames";
  }
}

TEST(CrashSafety, ExchangeAlwaysLeavesACompleteBundleInstalled) { exercise(true, "exchange"); }

TEST(CrashSafety, RenameFallbackAlwaysLeavesACompleteBundleInstalledOrAside) {
  exercise(false, "rename fallback");
}

}  // namespace
}  // namespace tavro::updater::test
