// The updater end to end, as the host starts it: the test build under the
// stand-in host, with the stand-in system tools.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "updater/tests/support.h"

namespace tavro::updater::test {
namespace {

namespace fs = std::filesystem;

const char kUsage[] = "usage: tavro-updater <pid> <mode> <src> <target> <oldapp>\n";

std::string refusing(const std::string& check) {
  return "tavro-updater: REFUSING to install, " + check + " check failed\n";
}

// An installed bundle (version 1), a staged one (version 2) and an intent path.
struct Update {
  Scratch scratch;
  std::string target = scratch / "Apps/Tavro.app";
  std::string staged = scratch / "Staged/Tavro.app";
  std::string intent = scratch / "intent";
  Update() {
    make_bundle(target, "1");
    make_bundle(staged, "2");
  }
  std::string marker_line(const HostRun& run) const {
    return std::to_string(run.updater_pid) + "\n";
  }
};

TEST(CommandLine, FewerThanFiveArgumentsPrintUsage) {
  Scratch scratch;
  DirectRun run = run_program(scratch, UPDATER_TEST_PROGRAM, {"123", "ready", "a", "b"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, kUsage);
  EXPECT_EQ(run.out, "");
  run = run_program(scratch, UPDATER_TEST_PROGRAM, {});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, kUsage);
}

TEST(CommandLine, AProcessIdThatIsNotOneIsAUsageError) {
  Update u;
  DirectRun run = run_program(u.scratch, UPDATER_TEST_PROGRAM,
                              {"0", "direct", u.staged, u.target, u.target});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, kUsage);
  run = run_program(u.scratch, UPDATER_TEST_PROGRAM,
                    {"-1", "ready", u.staged, u.target, u.target, u.intent});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "refused usage\n");
  EXPECT_EQ(bundle_version(u.staged), "2");
  EXPECT_TRUE(read_calls(u.scratch).empty());
}

TEST(Handshake, MissingOrEmptyIntentArgumentIsRefusedUsage) {
  for (bool empty_sixth : {false, true}) {
    SCOPED_TRACE(empty_sixth ? "empty sixth argument" : "five arguments");
    Update u;
    std::vector<std::string> a = {"ready", u.staged, u.target, u.target};
    if (empty_sixth) a.push_back("");
    HostRun run = run_with_host(u.scratch, {}, a);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.transcript, "refused usage\neof\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(bundle_version(u.staged), "2");
    EXPECT_TRUE(read_calls(u.scratch).empty());
  }
}

TEST(Handshake, ASignatureFailureDeletesTheBundleAndRunsNoFurtherCheck) {
  Update u;
  write_file(u.staged + "/Contents/standin-unsigned", "");
  HostRun run = run_with_host(u.scratch, {.intent = "relaunch"},
                              {"ready", u.staged, u.target, u.target, u.intent});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.transcript, "refused signature\neof\n");
  EXPECT_EQ(run.err, refusing("signature"));
  EXPECT_FALSE(exists(u.staged));
  EXPECT_EQ(bundle_version(u.target), "1");
  const std::vector<Call> calls = read_calls(u.scratch);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, args({"/usr/bin/codesign", "--verify", "--deep", "--strict", u.staged}));
  EXPECT_EQ(calls[0].fds, "nnn");
  EXPECT_EQ(calls[1].argv, args({"/bin/rm", "-rf", u.staged}));
}

TEST(Handshake, EachFailedCheckIsNamedAndTheBundleDeleted) {
  struct Case {
    const char* check;
    std::function<void(const std::string&)> spoil;
  };
  const Case cases[] = {
      {"notarization",
       [](const std::string& b) { write_file(b + "/Contents/standin-unnotarized", ""); }},
      {"team", [](const std::string& b) { write_file(b + "/Contents/standin-team", "ZZZZZ99999\n"); }},
      {"team",  // the team text in a line the bundle's maker chooses, not the team line
       [](const std::string& b) {
         write_file(b + "/Contents/standin-team", "ZZZZZ99999\n");
         write_file(b + "/Contents/standin-executable",
                    std::string("TeamIdentifier=") + UPDATER_TEAM_ID + "\n");
       }},
      {"fingerprint",
       [](const std::string& b) {
         ASSERT_EQ(link((b + "/Contents/Info.plist").c_str(), (b + "/../hardlink").c_str()), 0);
       }},
      {"fingerprint",
       [](const std::string& b) { ASSERT_EQ(mkfifo((b + "/Contents/pipe").c_str(), 0644), 0); }},
      {"fingerprint",
       [](const std::string& b) { ASSERT_TRUE(make_socket(b + "/Contents/Resources", "socket")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    Update u;
    c.spoil(u.staged);
    HostRun run = run_with_host(u.scratch, {.intent = "relaunch"},
                                {"ready", u.staged, u.target, u.target, u.intent});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.transcript, std::string("refused ") + c.check + "\neof\n");
    EXPECT_EQ(run.err, refusing(c.check));
    EXPECT_FALSE(exists(u.staged));
    EXPECT_EQ(bundle_version(u.target), "1");
    EXPECT_TRUE(calls_of(read_calls(u.scratch), "/usr/bin/open").empty());
  }
}

TEST(Handshake, IntentDecidesWhatHappensAfterTheHostQuits) {
  struct Case {
    const char* what;
    std::optional<std::string> intent;  // escaped for the stand-in host
    bool installs;
    std::vector<std::string> open;  // arguments of the one open, if any
  };
  const Case cases[] = {
      {"relaunch", "relaunch", true, {"@"}},
      {"background with CR LF", "background\\r\\n", true, {"-g", "@"}},
      {"quiet", "quiet\n", true, {}},
      {"Relaunch (case matters)", "Relaunch", false, {}},
      {"no intent file", std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Update u;
    const ino_t folder = inode(u.target);
    HostRun run =
        run_with_host(u.scratch, {.intent = c.intent, .stay_ms = 30, .watch_marker = true},
                      {"ready", u.staged, u.target, u.target, u.intent});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.transcript, "ready\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(exists(u.intent));
    const std::vector<Call> calls = read_calls(u.scratch);
    if (c.installs) {
      EXPECT_EQ(bundle_version(u.target), "2");
      EXPECT_EQ(inode(u.target), folder);
      EXPECT_FALSE(exists(u.staged));
      EXPECT_EQ(run.marker_seen, "");  // the host had gone before the marker was made
    } else {
      EXPECT_EQ(bundle_version(u.target), "1");
      EXPECT_EQ(bundle_version(u.staged), "2");
      EXPECT_EQ(calls.size(), 3u);  // the three system checks only
    }
    const std::vector<Call> opens = calls_of(calls, "/usr/bin/open");
    if (c.open.empty()) {
      EXPECT_TRUE(opens.empty());
    } else {
      std::vector<std::string> expected = {"/usr/bin/open"};
      for (const std::string& a : c.open) expected.push_back(a == "@" ? u.target : a);
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_EQ(opens[0].argv, expected);
      EXPECT_EQ(opens[0].fds, "nnn");
    }
    EXPECT_FALSE(exists(marker_path(u.scratch)));
  }
}

TEST(Handshake, AFileRewrittenAfterReadyIsCaughtByTheRecheck) {
  for (const char* intent : {"relaunch", "quiet"}) {
    SCOPED_TRACE(intent);
    Update u;
    const std::string oldapp = u.scratch / "Running.app";
    make_bundle(oldapp, "1");
    HostRun run = run_with_host(
        u.scratch, {.intent = intent, .modify = u.staged + "/Contents/MacOS/App"},
        {"ready", u.staged, u.target, oldapp, u.intent});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.transcript, "ready\n");
    EXPECT_EQ(run.err,
              "tavro-updater: REFUSING to install, the staged copy changed after it was checked\n");
    EXPECT_FALSE(exists(u.staged));
    EXPECT_EQ(bundle_version(u.target), "1");
    EXPECT_EQ(bundle_version(oldapp), "1");
    const std::vector<Call> opens = calls_of(read_calls(u.scratch), "/usr/bin/open");
    if (std::string(intent) == "quiet") {
      EXPECT_TRUE(opens.empty());
    } else {
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_EQ(opens[0].argv, args({"/usr/bin/open", oldapp}));
    }
  }
}

TEST(Handshake, AHostThatWithdrawsTheBundleEndsTheRunQuietly) {
  Update u;
  HostRun run = run_with_host(u.scratch,
                              {.intent = "relaunch", .withdraw = true, .stay_ms = 20000,
                               .watch_marker = true, .until_eof = true},
                              {"ready", u.staged, u.target, u.target, u.intent});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.transcript, "ready\neof\n");  // ended while the host still ran
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.marker_seen, "");
  EXPECT_EQ(bundle_version(u.target), "1");
  EXPECT_EQ(read_calls(u.scratch).size(), 3u);  // the checks, nothing after
  EXPECT_TRUE(exists(u.intent));                // the host's file is left alone
}

TEST(Direct, QuietGivesUpWhenTheHostDoesNotQuit) {
  Update u;
  // 120 looks of 10 ms each in the test build; the host would stay far longer.
  HostRun run = run_with_host(u.scratch, {.stay_ms = 20000, .watch_marker = true, .until_eof = true},
                              {"direct", u.staged, u.target, u.target, "quiet"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.transcript, "eof\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.marker_seen, u.marker_line(run) + "gone\n");
  EXPECT_TRUE(read_calls(u.scratch).empty());
  EXPECT_EQ(bundle_version(u.staged), "2");
  EXPECT_EQ(bundle_version(u.target), "1");
}

TEST(Direct, WithoutQuietTheInstallGoesAheadWhileTheHostStillRuns) {
  Update u;
  HostRun run = run_with_host(u.scratch, {.stay_ms = 20000, .watch_marker = true, .until_eof = true},
                              {"direct", u.staged, u.target, u.target});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.transcript, "eof\n");  // finished before the host quit
  EXPECT_EQ(run.marker_seen, u.marker_line(run) + "gone\n");
  EXPECT_EQ(bundle_version(u.target), "2");
  EXPECT_EQ(calls_of(read_calls(u.scratch), "/usr/bin/open").size(), 1u);
}

TEST(Direct, AFailedTeamCheckSpeaksOnStandardErrorOnly) {
  Update u;
  write_file(u.staged + "/Contents/standin-team", "ZZZZZ99999\n");
  const std::string oldapp = u.scratch / "Running.app";
  make_bundle(oldapp, "1");
  HostRun run = run_with_host(u.scratch, {.stay_ms = 0},
                              {"direct", u.staged, u.target, oldapp});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.transcript, "");
  EXPECT_EQ(run.err, refusing("team"));
  EXPECT_FALSE(exists(u.staged));
  EXPECT_EQ(bundle_version(u.target), "1");
  const std::vector<Call> opens = calls_of(read_calls(u.scratch), "/usr/bin/open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].argv, args({"/usr/bin/open", oldapp}));
  EXPECT_FALSE(exists(marker_path(u.scratch)));
}

// Started with no standard output, the updater must not hand the tools it
// starts a closed one (their first file would become their output) nor one
// of its own files; the install goes ahead as usual.
TEST(Direct, WithoutStandardOutputNoToolGetsAClosedOrForeignOne) {
  Update u;
  DirectRun run = run_program(u.scratch, UPDATER_TEST_PROGRAM,
                              {std::to_string(dead_pid()), "direct", u.staged, u.target, u.target},
                              /*no_stdout=*/true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(bundle_version(u.target), "2");
  const std::vector<Call> calls = read_calls(u.scratch);
  ASSERT_FALSE(calls_of(calls, "/usr/bin/touch").empty());  // one that inherits stdout
  for (const Call& call : calls) {
    ASSERT_EQ(call.fds.size(), 3u);
    EXPECT_TRUE(call.fds[1] == 'n' || call.fds[1] == 'p') << call.tool() << ": " << call.fds;
  }
}

// A disk image for the stand-in hdiutil: a file naming the folder it stands for.
struct Image {
  std::string file;
  std::string folder;
  Image(const Scratch& scratch, const std::string& name) {
    file = scratch / name;
    folder = scratch / "image-content";
    fs::create_directories(folder);
    write_file(file, folder + "\n");
  }
};

std::string mount_point(const Scratch& scratch, pid_t updater) {
  return scratch / ("tavro-upd-mnt-" + std::to_string(updater));
}

TEST(Dmg, CopiesTheFirstBundleByNameAndRemovesTheImage) {
  Update u;
  Image image(u.scratch, "update.dmg");
  make_bundle(image.folder + "/B.app", "B");
  make_bundle(image.folder + "/A.app", "A");
  HostRun run = run_with_host(u.scratch, {.stay_ms = 0},
                              {"dmg", image.file, u.target, u.target, "quiet"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(bundle_version(u.target), "A");
  EXPECT_FALSE(exists(image.file));
  const std::string mount = mount_point(u.scratch, run.updater_pid);
  const std::string staged = u.target + ".new-" + std::to_string(run.updater_pid);
  EXPECT_TRUE(fs::is_directory(mount));
  EXPECT_TRUE(fs::is_empty(mount));
  EXPECT_FALSE(exists(staged));
  const std::vector<Call> calls = read_calls(u.scratch);
  std::vector<std::vector<std::string>> argvs;
  for (const Call& call : calls) argvs.push_back(call.argv);
  ASSERT_GE(argvs.size(), 6u);
  EXPECT_EQ(argvs[0], args({"/bin/mkdir", "-p", mount}));
  EXPECT_EQ(argvs[1],
            args({"/usr/bin/hdiutil", "attach", image.file, "-nobrowse", "-mountpoint", mount}));
  EXPECT_EQ(calls[1].fds, "nnn");
  EXPECT_EQ(argvs[2], args({"/bin/rm", "-rf", staged}));
  EXPECT_EQ(argvs[3], args({"/usr/bin/ditto", mount + "/A.app", staged}));
  EXPECT_EQ(argvs[4], args({"/usr/bin/hdiutil", "detach", mount}));
  EXPECT_EQ(calls[4].fds, "nnn");
  EXPECT_EQ(argvs[5], args({"/bin/rm", "-f", image.file}));
}

TEST(Dmg, EachStagingFailureCleansUpAndReopensTheOldApplication) {
  struct Case {
    const char* what;
    std::function<void(const Scratch&, const Image&)> arrange;
    bool image_removed;
    bool detached;
  };
  const Case cases[] = {
      {"an image that will not attach",
       [](const Scratch& s, const Image& i) {
         make_bundle(i.folder + "/A.app", "A");
         s.arrange("fail-attach");
       },
       true, false},
      {"an image with no bundle at its top level",
       [](const Scratch&, const Image& i) {
         make_bundle(i.folder + "/Applications/Inner.app", "A");
         write_file(i.folder + "/README.app.txt", "");
       },
       true, true},
      {"a bundle name that is a file",
       [](const Scratch&, const Image& i) { write_file(i.folder + "/A.app", ""); }, true, true},
      {"a copy that fails",
       [](const Scratch& s, const Image& i) {
         make_bundle(i.folder + "/A.app", "A");
         s.arrange("fail-ditto");
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Update u;
    Image image(u.scratch, "update.dmg");
    c.arrange(u.scratch, image);
    const std::string oldapp = u.scratch / "Running.app";
    make_bundle(oldapp, "1");
    HostRun run = run_with_host(u.scratch, {.stay_ms = 0, .watch_marker = true},
                                {"dmg", image.file, u.target, oldapp});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(bundle_version(u.target), "1");
    EXPECT_EQ(exists(image.file), !c.image_removed);
    const std::string staged = u.target + ".new-" + std::to_string(run.updater_pid);
    EXPECT_FALSE(exists(staged));
    const std::vector<Call> calls = read_calls(u.scratch);
    EXPECT_EQ(calls_of(calls, "/usr/bin/hdiutil").size(), c.detached ? 2u : 1u);
    EXPECT_TRUE(calls_of(calls, "/usr/bin/codesign").empty());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().argv, args({"/usr/bin/open", oldapp}));
    EXPECT_TRUE(fs::is_directory(mount_point(u.scratch, run.updater_pid)));
    EXPECT_FALSE(exists(marker_path(u.scratch)));
  }
}

TEST(Paths, AwkwardNamesReachEveryToolAsOneArgument) {
  Update u;
  // Relative paths, so one may begin with a dash; run from the scratch folder.
  const std::string cwd = fs::current_path();
  fs::current_path(u.scratch.path());
  const std::string awkward = " it's \"q\" $(touch pwned) `touch pwned2` ;x";
  const std::string target = "-Tavro" + awkward + ".app";
  const std::string oldapp = "Old" + awkward + ".app";
  const std::string image_file = "-update" + awkward + ".dmg";
  make_bundle(target, "1");
  make_bundle(oldapp, "0");
  Image image(u.scratch, image_file);
  const std::string bundle_name = "A" + awkward + ".app";
  make_bundle(image.folder + "/" + bundle_name, "2");

  HostRun run = run_with_host(u.scratch, {.stay_ms = 0}, {"dmg", image_file, target, oldapp});
  fs::current_path(cwd);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(bundle_version(u.scratch / target), "2");
  EXPECT_FALSE(exists(u.scratch / oldapp));
  EXPECT_FALSE(exists(u.scratch / image_file));
  EXPECT_FALSE(exists(u.scratch / "pwned"));
  EXPECT_FALSE(exists(u.scratch / "pwned2"));

  // A path beginning with a dash is passed as "./-..." so that no tool takes
  // it for an option; every path is one argument whatever it holds.
  const std::string mount = mount_point(u.scratch, run.updater_pid);
  const std::string staged = "./" + target + ".new-" + std::to_string(run.updater_pid);
  const std::string target_arg = "./" + target;
  std::vector<std::vector<std::string>> argvs;
  for (const Call& call : read_calls(u.scratch)) argvs.push_back(call.argv);
  EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{
                       {"/bin/mkdir", "-p", mount},
                       {"/usr/bin/hdiutil", "attach", "./" + image_file, "-nobrowse",
                        "-mountpoint", mount},
                       {"/bin/rm", "-rf", staged},
                       {"/usr/bin/ditto", mount + "/" + bundle_name, staged},
                       {"/usr/bin/hdiutil", "detach", mount},
                       {"/bin/rm", "-f", "./" + image_file},
                       {"/usr/bin/codesign", "--verify", "--deep", "--strict", staged},
                       {"/usr/sbin/spctl", "-a", "-t", "exec", staged},
                       {"/usr/bin/codesign", "-dv", staged},
                       {"/bin/rm", "-rf", staged},
                       {"/usr/bin/touch", target_arg},
                       {kLsregister, "-f", target_arg},
                       {"/usr/bin/xattr", "-dr", "com.apple.quarantine", target_arg},
                       {"/bin/rm", "-rf", oldapp},
                       {"/usr/bin/open", target_arg},
                   }));
}

}  // namespace
}  // namespace tavro::updater::test
