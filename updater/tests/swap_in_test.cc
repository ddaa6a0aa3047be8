// Putting a verified bundle in place, run in this process with the stand-in
// tools.
#include "updater/swap_in.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "updater/fingerprint.h"
#include "updater/tests/support.h"

namespace tavro::updater::test {
namespace {

namespace fs = std::filesystem;

// `scratch` must stay the first member: target, staged and context are initialized from it in the
// order declared. Each test gets its own folder and so its own call log.
struct Installed {
  Scratch scratch;
  std::string target = scratch / "Apps/Tavro.app";
  std::string staged = scratch / "Tavro.app.new";
  Context context{test_settings(scratch)};

  Installed() { prepare_environment(scratch); }
  // swap_in runs in this process, so the suffix is this test's own pid: with pid 4242 the copy is
  // Tavro.app.old-4242.
  std::string old_copy() const { return target + ".old-" + std::to_string(getpid()); }
  std::string marker() const { return marker_path(scratch); }
};

TEST(SwapIn, ExchangesContentsKeepingTheInstalledFolder) {
  Installed t;
  make_bundle(t.target, "1");
  make_bundle(t.staged, "2");
  const ino_t folder = inode(t.target);
  create_marker(t.context);

  EXPECT_EQ(swap_in(t.context, t.staged, t.target, t.target), 0);
  EXPECT_EQ(bundle_version(t.target), "2");
  // The same inode number as before shows that the installed folder itself stayed and what it
  // holds was exchanged.
  EXPECT_EQ(inode(t.target), folder);
  EXPECT_FALSE(exists(t.staged));
  EXPECT_FALSE(exists(t.marker()));
  EXPECT_TRUE(t.context.lock.empty());

  const std::vector<Call> calls = read_calls(t.scratch);
  std::vector<std::vector<std::string>> argvs;
  for (const Call& call : calls) argvs.push_back(call.argv);
  EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{
                       {"/bin/rm", "-rf", t.staged},
                       {"/usr/bin/touch", t.target},
                       {kLsregister, "-f", t.target},
                       {"/usr/bin/xattr", "-dr", "com.apple.quarantine", t.target},
                       {"/usr/bin/open", t.target},
                   }));
  // Standard input always from /dev/null; the redirections each command has.
  ASSERT_EQ(calls.size(), 5u);
  // `fds` is indexed by descriptor, 0 input and 2 error, and `calls` follows the order checked
  // above: 2 is lsregister, 3 xattr and 4 open.
  EXPECT_EQ(calls[2].fds[0], 'n');
  EXPECT_EQ(calls[2].fds[2], 'n');
  EXPECT_EQ(calls[3].fds[2], 'n');
  EXPECT_EQ(calls[4].fds, "nnn");
}

TEST(SwapIn, RenamesIntoPlaceWhenNothingIsInstalledYet) {
  Installed t;
  make_bundle(t.staged, "2");
  // The parent exists but the target does not, so there is nothing to exchange or set aside.
  fs::create_directories(fs::path(t.target).parent_path());
  t.context.quiet = true;

  EXPECT_EQ(swap_in(t.context, t.staged, t.target, t.target), 0);
  EXPECT_EQ(bundle_version(t.target), "2");
  EXPECT_FALSE(exists(t.staged));
  EXPECT_FALSE(exists(t.old_copy()));
  const std::vector<Call> calls = read_calls(t.scratch);
  EXPECT_TRUE(calls_of(calls, "/usr/bin/touch").empty());
  EXPECT_EQ(calls.size(), 1u);  // xattr only: no lsregister, no removal, quiet
  EXPECT_EQ(calls_of(calls, "/usr/bin/xattr").size(), 1u);
}

TEST(SwapIn, RenamesAsideAndRemovesTheOldCopyWhenABundleHasNoContents) {
  Installed t;
  write_file(t.target + "/Legacy/version", "1");  // an installed tree without Contents
  make_bundle(t.staged, "2");
  t.context.quiet = true;

  EXPECT_EQ(swap_in(t.context, t.staged, t.target, t.target), 0);
  EXPECT_EQ(bundle_version(t.target), "2");
  EXPECT_FALSE(exists(t.target + "/Legacy"));
  EXPECT_FALSE(exists(t.old_copy()));
  EXPECT_FALSE(exists(t.staged));
  const std::vector<Call> calls = read_calls(t.scratch);
  // The staged bundle was moved whole, so the one removal is of the old copy that was renamed
  // aside; in the exchange case it is the staged path.
  ASSERT_EQ(calls_of(calls, "/bin/rm").size(), 1u);
  EXPECT_EQ(calls_of(calls, "/bin/rm")[0].argv, args({"/bin/rm", "-rf", t.old_copy()}));
}

TEST(SwapIn, StagedCopyOnAnotherFileSystemRestoresTheOldBundle) {
  Installed t;
  const std::string shm_dir = "/dev/shm/tavro-updater-test-" + std::to_string(getpid());
  struct stat shm_st;
  struct stat scratch_st;
  // A rename cannot cross file systems, and differing device numbers are what make the final step
  // fail here. Where /dev/shm shares the scratch folder's device, the move would succeed and prove
  // nothing.
  if (stat("/dev/shm", &shm_st) != 0 || stat(t.scratch.path().c_str(), &scratch_st) != 0 ||
      shm_st.st_dev == scratch_st.st_dev)
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  const std::string staged = shm_dir + "/Tavro.app";
  make_bundle(t.target, "1");
  make_bundle(staged, "2");
  Digest before{};
  ASSERT_EQ(fingerprint(t.target, before), 0);
  // A separate oldapp shows which bundle is reopened after the failure, and that a failed swap
  // leaves it on disk.
  const std::string oldapp = t.scratch / "Running.app";
  make_bundle(oldapp, "1");
  create_marker(t.context);

  EXPECT_EQ(swap_in(t.context, staged, t.target, oldapp), 1);
  Digest after{};
  ASSERT_EQ(fingerprint(t.target, after), 0);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(exists(staged));
  EXPECT_FALSE(exists(t.old_copy()));
  EXPECT_FALSE(exists(t.marker()));
  EXPECT_TRUE(exists(oldapp));
  const std::vector<Call> calls = read_calls(t.scratch);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, args({"/bin/rm", "-rf", staged}));
  EXPECT_EQ(calls[1].argv, args({"/usr/bin/open", oldapp}));
  // This folder lies outside the scratch folder, whose cleanup does not reach it.
  fs::remove_all(shm_dir);
}

TEST(SwapIn, RemovesOldappOnlyWhenItIsAnotherBundle) {
  struct Case {
    const char* what;
    std::string oldapp;  // relative to the scratch folder; "@" stands for the target
    bool removed;
  };
  const Case cases[] = {
      {"the target itself", "@", false},
      {"the target with a trailing slash", "@/", false},
      {"the target through a link", "alias/Tavro.app", false},
      {"the folder holding the target", "Apps", false},
      {"another bundle", "Old Tavro.app", true},
      {"a path that does not exist", "Gone.app", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case starts with an empty log; removals counted from a shared one
    // would add up.
    Installed t;
    make_bundle(t.target, "1");
    make_bundle(t.staged, "2");
    make_bundle(t.scratch / "Old Tavro.app", "0");
    // The link is relative and resolves from the scratch folder, so alias/Tavro.app and
    // Apps/Tavro.app are one bundle with two spellings.
    fs::create_directory_symlink("Apps", t.scratch / "alias");
    const std::string oldapp = case_path(t.scratch, t.target, c.oldapp);
    t.context.quiet = true;

    EXPECT_EQ(swap_in(t.context, t.staged, t.target, oldapp), 0);
    EXPECT_EQ(bundle_version(t.target), "2");
    const std::vector<Call> removals = calls_of(read_calls(t.scratch), "/bin/rm");
    // The first removal is the staged path, left over after the exchange; a second one appears
    // when oldapp is removed. Hence two calls for "Old Tavro.app" and one for the rest.
    const bool ran = removals.size() == 2 && removals[1].argv == args({"/bin/rm", "-rf", oldapp});
    EXPECT_EQ(ran, c.removed);
    EXPECT_EQ(removals.size(), c.removed ? 2u : 1u);
    if (c.removed) {
      EXPECT_FALSE(exists(oldapp));
      EXPECT_EQ(removals[1].fds[2], 'n');
    }
  }
}

TEST(SwapIn, RelaunchTriesTenTimesThenStillSucceeds) {
  Installed t;
  make_bundle(t.target, "1");
  make_bundle(t.staged, "2");
  t.scratch.arrange("fail-open");
  t.context.background = true;
  // Long beside a stand-in's start, so a missing pause cannot hide in one.
  t.context.settings.relaunch_pause = std::chrono::milliseconds(100);

  EXPECT_EQ(swap_in(t.context, t.staged, t.target, t.target), 0);
  // Read straight after swap_in returns, from the clock the log uses, so that the pause after the
  // last attempt can be measured.
  const std::chrono::nanoseconds end = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_EQ(bundle_version(t.target), "2");
  const std::vector<Call> opens = calls_of(read_calls(t.scratch), "/usr/bin/open");
  ASSERT_EQ(opens.size(), 10u);
  for (const Call& call : opens) EXPECT_EQ(call.argv, args({"/usr/bin/open", "-g", t.target}));
  // A pause after every failed attempt, the last one included: each attempt
  // starts at least one pause after the one before, and swap_in returns at
  // least one pause after the last.
  std::vector<std::chrono::nanoseconds> starts;
  for (const Call& call : opens) starts.push_back(call.start);
  // With the end time as eleventh entry, the loop checks ten gaps, one after each attempt; at 100
  // ms each they take a second or more.
  starts.push_back(end);
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], t.context.settings.relaunch_pause)
        << "after attempt " << i;
}

TEST(SwapIn, QuietStartsNothing) {
  Installed t;
  make_bundle(t.target, "1");
  make_bundle(t.staged, "2");
  t.context.quiet = true;
  EXPECT_EQ(swap_in(t.context, t.staged, t.target, t.target), 0);
  // The filter matters: quiet suppresses the relaunch, while other tools, such as the removal of
  // the staged copy, still run.
  EXPECT_TRUE(calls_of(read_calls(t.scratch), "/usr/bin/open").empty());
}

}  // namespace
}  // namespace tavro::updater::test
