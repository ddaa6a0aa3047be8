// The updater end to end, as the host starts it: the test build under the
// stand-in host, with the stand-in system tools.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "updater/fingerprint.h"
#include "updater/tests/support.h"

namespace tavro::updater::test {
namespace {

namespace fs = std::filesystem;

// Compared whole, newline included. Too few arguments bring this text in any mode, "ready"
// included; once there are five or more, a "ready" run is expected to answer "refused usage" on
// its output instead.
const char kUsage[] = "usage: tavro-updater <pid> <mode> <src> <target> <oldapp>\n";

// Builds the whole standard error line for one failed check. The word passed in is also the one
// that follows "refused " in a "ready" transcript, so a table entry can serve both comparisons.
std::string refusing(const std::string& check) {
  return "tavro-updater: REFUSING to install, " + check + " check failed\n";
}
// Expected when the tree changes during the checks as well as after "ready". In the first case a
// "ready" run still tells the host "refused fingerprint", so the two outputs differ on purpose.
const char kChanged[] =
    "tavro-updater: REFUSING to install, the staged copy changed after it was checked\n";

// The fingerprint of the tree at `path`; nullopt when there is none.
std::optional<Digest> tree_of(const std::string& path) {
  // Uses the updater's own fingerprint code, so a test comparing two results sees only what that
  // digest covers. Two nullopts compare equal: tests that need a real tree assert has_value()
  // first, while for a removed target the equality means that it is still absent.
  Digest digest{};
  if (fingerprint(path, digest) != 0) return std::nullopt;
  return digest;
}

// An installed bundle (version 1), a staged one (version 2) and an intent path.
struct Update {
  // Has to stay the first member: the paths below are initialised from it in declaration order,
  // and it is destroyed after them.
  Scratch scratch;
  std::string target = scratch / "Apps/Tavro.app";
  std::string staged = scratch / "Staged/Tavro.app";
  std::string intent = scratch / "intent";
  // Only the two bundles are made. The intent path is just a name here, with no file at it.
  Update() {
    make_bundle(target, "1");
    make_bundle(staged, "2");
  }
  // Takes the finished run because the updater's pid is not known before. The tests that see the
  // marker come and go append "gone\n" to this.
  std::string marker_line(const HostRun& run) const {
    return std::to_string(run.updater_pid) + "\n";
  }
};

// A disk image for the stand-in hdiutil: a file naming the folder it stands for.
struct Image {
  // Holds the folder's path and a newline, not the contents, so tests can go on filling the folder
  // after the image is constructed. For "update.dmg" the folder is "content-of-update.dmg".
  std::string file;
  std::string folder;
  Image(const Scratch& scratch, const std::string& name) {
    file = scratch / name;
    folder = scratch / ("content-of-" + name);
    fs::create_directories(folder);
    write_file(file, folder + "\n");
  }
};

// The mount point the image was attached at; "" when there was no attach.
std::string attached_mount(const std::vector<Call>& calls) {
  // Takes the first attach in the log, so a log that spans several runs would give the oldest
  // mount point. The six arguments are the tool, "attach", the image, "-nobrowse", "-mountpoint"
  // and the mount point, which puts the wanted one at index 5.
  for (const Call& call : calls)
    if (call.tool() == "/usr/bin/hdiutil" && call.argv.size() == 6 && call.argv[1] == "attach")
      return call.argv[5];
  return "";
}

TEST(CommandLine, FewerThanFiveArgumentsPrintUsage) {
  Scratch scratch;
  // Four arguments, one short of the minimum. The mode is "ready", yet nothing may appear on
  // standard output: the handshake answer is only expected from a complete command line.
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
  // Both 0 and -1 parse as numbers but name no single process: kill(), for one, takes them as the
  // caller's process group and as every process it may signal. They have to be turned down as
  // usage errors before anything is touched.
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

// A staged path that is, holds or lies inside the installed bundle would be
// exchanged with it or removed along with it.
TEST(CommandLine, AStagedPathOverlappingTheInstalledBundleTouchesNothing) {
  // One spelling of the staged path, tried in both "ready" and "direct" mode on a fresh Update
  // each time.
  struct Case {
    const char* what;
    std::string src;     // relative to the scratch folder; "@" stands for the target
    bool installed;      // whether a bundle is installed at the target
  };
  const Case cases[] = {
      {"the installed bundle", "@", true},
      {"the installed bundle with a trailing slash", "@/", true},
      {"the installed bundle through a link", "alias/Tavro.app", true},
      {"the folder holding it", "Apps", true},
      {"the folder holding it through a link", "alias", true},
      {"a folder inside it", "@/Contents", true},
      {"a bundle-like folder deep inside it", "@/Contents/Resources", true},
      {"the folder it is to be installed in", "Apps", false},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"ready", "direct"}) {
      SCOPED_TRACE(std::string(c.what) + " in mode " + mode);
      Update u;
      // The link's text is relative and resolves against the scratch folder it lies in, so
      // "alias/Tavro.app" is the installed bundle under another spelling. Comparing the path
      // strings alone would not find the overlap.
      fs::create_directory_symlink("Apps", u.scratch / "alias");
      // With no bundle installed, tree_of(target) is nullopt before and after, so the later
      // comparison shows that nothing was created there.
      if (!c.installed) fs::remove_all(u.target);
      // Turns the inner folder into a bundle of its own, so the refusal cannot be put down to the
      // source not looking like a bundle. This has to precede the digests below, or the test's own
      // change would count as the updater's.
      if (c.src == "@/Contents/Resources") make_bundle(u.target + "/Contents/Resources", "3");
      const std::string src = case_path(u.scratch, u.target, c.src);
      const std::optional<Digest> installed = tree_of(u.target);
      // The digest of the parent folder also shows a stray file left beside the target, which the
      // target's own digest would miss. It must have a value, since two failed digests would
      // compare equal.
      const std::optional<Digest> apps = tree_of(u.scratch / "Apps");
      ASSERT_TRUE(apps.has_value());
      if (std::string(mode) == "ready") {
        HostRun run = run_with_host(u.scratch, {.intent = "relaunch"},
                                    {"ready", src, u.target, u.target, u.intent});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.transcript, "refused usage\neof\n");
        EXPECT_EQ(run.err, "");
      } else {
        // The pid belongs to a process that has ended, so no live host is involved. In this mode
        // the refusal is the usage text on standard error, where "ready" answers on its output and
        // leaves standard error empty.
        DirectRun run = run_program(u.scratch, UPDATER_TEST_PROGRAM,
                                    {std::to_string(dead_pid()), mode, src, u.target, u.target});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, kUsage);
        EXPECT_EQ(run.out, "");
      }
      EXPECT_EQ(tree_of(u.target), installed);
      EXPECT_EQ(tree_of(u.scratch / "Apps"), apps);
      EXPECT_TRUE(read_calls(u.scratch).empty());
      EXPECT_FALSE(exists(marker_path(u.scratch)));
    }
  }
}

TEST(Handshake, MissingOrEmptyIntentArgumentIsRefusedUsage) {
  // An empty sixth argument must count as a missing one. In "direct" mode an empty sixth argument
  // is accepted instead, and the installed application is reopened.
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
  // How to spoil a staged bundle, and the check that has to name the fault. ASSERT_* inside a
  // spoil function returns from that function only, which is also why it has to return void.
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
         // The second name lies beside the bundle, in the folder holding it. Through it the file
         // could be rewritten without going into the bundle, and the link count of 2 is there for
         // the fingerprint walk to see.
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
    // A refusal in "ready" mode comes while the host is still running, so there is nothing to
    // reopen.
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
  // A line end after the word is accepted, as CR LF or as LF alone, but a different case of
  // letters is not. An unknown word and a missing file come out the same: status 0, nothing
  // installed, nothing opened.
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
    // The bundle folder must keep its inode number through the install. The update therefore has
    // to replace what is inside the installed folder; renaming a new folder into its place would
    // fail here.
    const ino_t folder = inode(u.target);
    // The host stays 30 ms after it is done and watches for the marker, so a marker made before
    // the host has gone would show up in marker_seen.
    HostRun run =
        run_with_host(u.scratch, {.intent = c.intent, .stay_ms = 30, .watch_marker = true},
                      {"ready", u.staged, u.target, u.target, u.intent});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.transcript, "ready\n");
    EXPECT_EQ(run.err, "");
    // The intent file is used up in every case, also when its word leads to no install.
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
      // "@" becomes the target. Target and old application are the same path in this test; the
      // next one separates them to show which is reopened after a refusal.
      std::vector<std::string> expected = {"/usr/bin/open"};
      for (const std::string& a : c.open) expected.push_back(a == "@" ? u.target : a);
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_EQ(opens[0].argv, expected);
      EXPECT_EQ(opens[0].fds, "nnn");
    }
    EXPECT_FALSE(exists(marker_path(u.scratch)));
  }
}

// The checks pass and "ready" is sent, then the host changes a file in the staged bundle. The
// updater must digest the tree again after the host has gone; the answer given earlier is not
// enough to install on.
TEST(Handshake, AFileRewrittenAfterReadyIsCaughtByTheRecheck) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"relaunch", {"/usr/bin/open", "@"}},
      {"background", {"/usr/bin/open", "-g", "@"}},
      {"quiet", {}},
  };
  for (const auto& [intent, open] : cases) {
    SCOPED_TRACE(intent);
    Update u;
    // A bundle apart from the target, so the test can tell that a failed recheck reopens the old
    // application and neither deletes nor updates it.
    const std::string oldapp = u.scratch / "Running.app";
    make_bundle(oldapp, "1");
    HostRun run = run_with_host(
        u.scratch, {.intent = intent, .modify = u.staged + "/Contents/MacOS/App"},
        {"ready", u.staged, u.target, oldapp, u.intent});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.transcript, "ready\n");
    EXPECT_EQ(run.err, kChanged);
    EXPECT_FALSE(exists(u.staged));
    EXPECT_EQ(bundle_version(u.target), "1");
    EXPECT_EQ(bundle_version(oldapp), "1");
    const std::vector<Call> opens = calls_of(read_calls(u.scratch), "/usr/bin/open");
    if (open.empty()) {
      EXPECT_TRUE(opens.empty());
    } else {
      ASSERT_EQ(opens.size(), 1u);
      std::vector<std::string> expected = open;
      // The intent still decides how the old application comes back: "background" keeps its "-g",
      // and "quiet" opens nothing. Only the path in the last place is filled in here.
      expected.back() = oldapp;
      EXPECT_EQ(opens[0].argv, expected);
    }
    EXPECT_FALSE(exists(marker_path(u.scratch)));
  }
}

// How each mode is started on an Update: the staged bundle (or an image
// holding it as A.app) for the installed one, with another running bundle.
struct ModeRun {
  HostRun run;
  // The staged path itself, or in "dmg" mode the copy beside the target. Tests use it to check
  // that a refused bundle has been deleted.
  std::string checked;  // the bundle the checks saw
};
ModeRun run_mode(Update& u, const std::string& mode, const std::string& oldapp) {
  if (mode == "ready") {
    HostRun run = run_with_host(u.scratch, {.intent = "relaunch", .watch_marker = true},
                                {"ready", u.staged, u.target, oldapp, u.intent});
    return {run, u.staged};
  }
  if (mode == "dmg") {
    Image image(u.scratch, "update.dmg");
    // Moves the bundle into the image's folder, so u.staged no longer exists after a "dmg" run.
    fs::rename(u.staged, image.folder + "/A.app");
    HostRun run = run_with_host(u.scratch, {.stay_ms = 0, .watch_marker = true},
                                {"dmg", image.file, u.target, oldapp});
    // The copy's name ends in the updater's pid and can be worked out only after the run: with pid
    // 4321, ".../Tavro.app" gives ".../Tavro.app.new-4321".
    return {run, u.target + ".new-" + std::to_string(run.updater_pid)};
  }
  HostRun run = run_with_host(u.scratch, {.stay_ms = 0, .watch_marker = true},
                              {"direct", u.staged, u.target, oldapp});
  return {run, u.staged};
}

TEST(Verification, ABundleChangedWhileACheckToolRunsIsNeverInstalled) {
  // Each of the three check tools changes the bundle in turn, in each mode, making nine runs. To
  // catch a change made by the last tool, the digest has to be compared after all of them have
  // finished, against one taken before the first.
  for (const char* tamper : {"tamper-verify", "tamper-spctl", "tamper-details"}) {
    for (const char* mode : {"ready", "direct", "dmg"}) {
      SCOPED_TRACE(std::string(tamper) + " in mode " + mode);
      Update u;
      const std::string oldapp = u.scratch / "Running.app";
      make_bundle(oldapp, "1");
      const std::optional<Digest> installed = tree_of(u.target);
      // Has to come before run_mode, which starts the updater and with it the tools this setting
      // acts on.
      u.scratch.arrange(tamper);
      const ModeRun m = run_mode(u, mode, oldapp);
      EXPECT_EQ(m.run.status, 1);
      EXPECT_EQ(m.run.err, kChanged);
      EXPECT_EQ(tree_of(u.target), installed);
      EXPECT_FALSE(exists(m.checked));
      const std::vector<Call> calls = read_calls(u.scratch);
      // touch and xattr belong to the steps after a successful install, so their absence shows
      // that the run stopped before reaching them.
      EXPECT_TRUE(calls_of(calls, "/usr/bin/touch").empty());
      EXPECT_TRUE(calls_of(calls, "/usr/bin/xattr").empty());
      if (std::string(mode) == "ready") {
        // Refused before "ready", while the host still runs: nothing reopened.
        EXPECT_EQ(m.run.transcript, "refused fingerprint\neof\n");
        EXPECT_TRUE(calls_of(calls, "/usr/bin/open").empty());
        EXPECT_EQ(m.run.marker_seen, "");
      } else {
        // Outside "ready" mode the old application is reopened, and as the very last call, after
        // all cleaning up.
        EXPECT_EQ(calls.back().argv, args({"/usr/bin/open", oldapp}));
      }
      EXPECT_FALSE(exists(marker_path(u.scratch)));
    }
  }
}

// A staged bundle that is a link: the walk would digest the link while every
// later step went through it.
TEST(Verification, AStagedLinkIsRefusedBeforeAnyCheckAndWhatItNamesIsLeftAlone) {
  struct Case {
    const char* mode;
    // A trailing slash makes the system follow a link that it would otherwise look at as a link,
    // so each spelling needs its own case. "dmg" has none, because there the link is an entry
    // inside the image and not an argument.
    const char* suffix;  // how the link is spelled
  };
  const Case cases[] = {
      {"ready", ""}, {"ready", "/"}, {"direct", ""}, {"direct", "//"}, {"dmg", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " '" + c.suffix + "'");
    Update u;
    const std::string real = u.scratch / "Elsewhere/Tavro.app";
    fs::create_directories(u.scratch / "Elsewhere");
    // Moves the real bundle away and frees its old path for the link. The digest taken next is the
    // proof that nothing was changed or deleted through the link.
    fs::rename(u.staged, real);
    const std::optional<Digest> real_tree = tree_of(real);
    ASSERT_TRUE(real_tree.has_value());
    const std::optional<Digest> installed = tree_of(u.target);
    const std::string oldapp = u.scratch / "Running.app";
    make_bundle(oldapp, "1");
    const bool dmg = std::string(c.mode) == "dmg";
    Image image(u.scratch, "update.dmg");
    const std::string link = dmg ? image.folder + "/A.app" : u.staged;
    fs::create_directory_symlink(real, link);

    HostRun run;
    if (dmg) {
      run = run_with_host(u.scratch, {.stay_ms = 0}, {"dmg", image.file, u.target, oldapp});
    } else if (std::string(c.mode) == "ready") {
      run = run_with_host(u.scratch, {.intent = "relaunch"},
                          {"ready", link + c.suffix, u.target, oldapp, u.intent});
      EXPECT_EQ(run.transcript, "refused fingerprint\neof\n");
    } else {
      run = run_with_host(u.scratch, {.stay_ms = 0},
                          {c.mode, link + c.suffix, u.target, oldapp});
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, refusing("fingerprint"));
    EXPECT_EQ(tree_of(real), real_tree);
    EXPECT_EQ(tree_of(u.target), installed);
    const std::vector<Call> calls = read_calls(u.scratch);
    EXPECT_TRUE(calls_of(calls, "/usr/bin/codesign").empty());
    EXPECT_TRUE(calls_of(calls, "/usr/sbin/spctl").empty());
    // In "dmg" mode the link is refused inside the mounted image, before a copy is made. ditto
    // would otherwise have to deal with whatever the link points to.
    EXPECT_TRUE(calls_of(calls, "/usr/bin/ditto").empty());
    if (dmg) {
      EXPECT_FALSE(exists(image.file));  // refused by a check: the image goes
    } else {
      // Only the link itself is removed, however it was spelled.
      const std::vector<Call> removals = calls_of(calls, "/bin/rm");
      ASSERT_EQ(removals.size(), 1u);
      // The expected argument is the link without the slashes it was given with, since with them
      // the path would lead to the folder the link names.
      EXPECT_EQ(removals[0].argv, args({"/bin/rm", "-rf", link}));
      EXPECT_FALSE(exists(link));
    }
    const bool reopens = std::string(c.mode) != "ready";
    EXPECT_EQ(calls_of(calls, "/usr/bin/open").size(), reopens ? 1u : 0u);
  }
}

TEST(Handshake, AHostThatWithdrawsTheBundleEndsTheRunQuietly) {
  Update u;
  // Withdrawing is no failure: the status is 0 and nothing is said on standard error. No marker is
  // made, nothing is deleted, and the intent file stays, unlike in the runs where its word was
  // acted on.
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
  // The host stays as long as in the quiet case, but here the outcome is an install and a relaunch
  // instead of status 1. The sixth argument is the only difference between the two command lines.
  HostRun run = run_with_host(u.scratch, {.stay_ms = 20000, .watch_marker = true, .until_eof = true},
                              {"direct", u.staged, u.target, u.target});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.transcript, "eof\n");  // finished before the host quit
  EXPECT_EQ(run.marker_seen, u.marker_line(run) + "gone\n");
  EXPECT_EQ(bundle_version(u.target), "2");
  EXPECT_EQ(calls_of(read_calls(u.scratch), "/usr/bin/open").size(), 1u);
}

TEST(Direct, AFailedCheckSpeaksOnStandardErrorOnlyAndRemovesWhatWasChecked) {
  for (const char* mode : {"direct", "dmg"}) {
    SCOPED_TRACE(mode);
    Update u;
    // Made in both modes. In "direct" it plays no part and must survive, which is why the check
    // further down expects its existence to differ from `dmg`.
    Image image(u.scratch, "update.dmg");
    make_bundle(image.folder + "/A.app", "2");
    write_file(u.staged + "/Contents/standin-team", "ZZZZZ99999\n");
    write_file(image.folder + "/A.app/Contents/standin-team", "ZZZZZ99999\n");
    const bool dmg = std::string(mode) == "dmg";
    const std::string oldapp = u.scratch / "Running.app";
    make_bundle(oldapp, "1");
    HostRun run = run_with_host(u.scratch, {.stay_ms = 0},
                                {mode, dmg ? image.file : u.staged, u.target, oldapp});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.transcript, "");
    EXPECT_EQ(run.err, refusing("team"));
    const std::string checked =
        dmg ? u.target + ".new-" + std::to_string(run.updater_pid) : u.staged;
    EXPECT_FALSE(exists(checked));
    EXPECT_NE(exists(image.file), dmg);
    EXPECT_EQ(bundle_version(u.target), "1");
    const std::vector<Call> calls = read_calls(u.scratch);
    // After the checks: the checked bundle removed, the image too, the old
    // application reopened.
    std::vector<std::vector<std::string>> tail = {{"/bin/rm", "-rf", checked}};
    // A good copy is already followed by one removal of the image, before the checks. rm -f
    // accepts a missing file, so this further call does no harm.
    if (dmg) tail.push_back({"/bin/rm", "-f", image.file});
    tail.push_back({"/usr/bin/open", oldapp});
    ASSERT_GE(calls.size(), tail.size());
    // Lines the expected calls up with the end of the log: with 11 calls and a tail of 3, entries
    // 8, 9 and 10 are compared.
    for (size_t i = 0; i < tail.size(); ++i)
      EXPECT_EQ(calls[calls.size() - tail.size() + i].argv, tail[i]);
    EXPECT_EQ(calls_of(calls, "/usr/bin/open").size(), 1u);
    EXPECT_FALSE(exists(marker_path(u.scratch)));
  }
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
  // Without this, an empty log would let the loop below pass having checked nothing.
  ASSERT_FALSE(calls_of(calls, "/usr/bin/touch").empty());  // one that inherits stdout
  for (const Call& call : calls) {
    // One letter for each standard stream, with standard output at index 1. The length is asserted
    // first so that the index is valid.
    ASSERT_EQ(call.fds.size(), 3u);
    EXPECT_TRUE(call.fds[1] == 'n' || call.fds[1] == 'p') << call.tool() << ": " << call.fds;
  }
}

// The host quits and its pid goes to a newcomer before the updater looks
// again. Played in a pid namespace of its own, where the next pid can be
// chosen; the updater must see the host gone, not wait for the newcomer.
// Run as pid 1 of that namespace; returns the updater's exit status, or 77
// when the pid could not be handed over.
int hand_the_hosts_pid_over(const Update& u) {
  // Stands in for the host and merely sleeps until killed. Its pid is the number inside the new
  // namespace, which is also what the updater, started there too, has to be given.
  const pid_t host = fork();
  if (host == 0) {
    pause();
    _exit(0);
  }
  const std::string pid_text = std::to_string(host);
  const pid_t updater = fork();
  if (updater == 0) {
    // "quiet" is what makes the result telling: an updater that took the newcomer for the host
    // would run out of patience and exit with 1. Without that word it would install anyway and the
    // mistake would not show.
    execl(UPDATER_TEST_PROGRAM, UPDATER_TEST_PROGRAM, pid_text.c_str(), "direct",
          u.staged.c_str(), u.target.c_str(), u.target.c_str(), "quiet", nullptr);
    _exit(127);
  }
  // The marker is made once the updater watches the host.
  for (int i = 0; i < 10000 && !exists(marker_path(u.scratch)); ++i) usleep(1000);
  kill(host, SIGKILL);
  // The pid is not free until the dead child has been waited for, so the handover below depends on
  // this.
  wait_exit(host);
  // The kernel gives the next process the number after this one: for host pid 2, writing 1 makes
  // the next fork return 2. The write must be flushed before that fork.
  std::ofstream(std::string("/proc/sys/kernel/ns_last_pid")) << host - 1 << std::flush;
  const pid_t newcomer = fork();
  if (newcomer == 0) {
    pause();
    _exit(0);
  }
  // If another process took the number first, or the fork failed, the situation was never set up
  // and 77 says so. Otherwise the newcomer stays alive until the updater's status is in.
  const int status = newcomer == host ? wait_exit(updater) : 77;
  kill(newcomer, SIGKILL);
  kill(updater, SIGKILL);
  return status;
}

TEST(Direct, ANewcomerGivenTheHostsPidIsNotTakenForTheHost) {
  Update u;
  // Before the fork, so that the updater inherits this environment through the processes in
  // between.
  prepare_environment(u.scratch);
  const pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // The new namespace applies to children made afterwards, not to the caller. Hence the second
    // fork, whose child becomes pid 1, and the first one, which keeps the test process from
    // placing its own later children there.
    if (unshare(CLONE_NEWPID) != 0) _exit(77);
    const pid_t init = fork();
    if (init == 0) _exit(hand_the_hosts_pid_over(u));
    _exit(init < 0 ? 77 : wait_exit(init));
  }
  const int status = wait_exit(outer);
  if (status == 77) GTEST_SKIP() << "no pid namespace with a settable next pid here";
  // "quiet" gives up on a host that never quits; this one did.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bundle_version(u.target), "2");
}

TEST(Direct, OnlyTheWordQuietSilencesTheRelaunch) {
  // Pairs the optional sixth argument with whether the application is reopened. The match is
  // exact, and here an unknown or empty word means the usual relaunch rather than a refusal.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"quiet", false}, {"Quiet", true}, {"", true}, {"relaunch", true},
  };
  for (const auto& [sixth, relaunches] : cases) {
    SCOPED_TRACE(sixth.value_or("(none)"));
    Update u;
    std::vector<std::string> a = {"direct", u.staged, u.target, u.target};
    if (sixth) a.push_back(*sixth);
    HostRun run = run_with_host(u.scratch, {.stay_ms = 0}, a);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(bundle_version(u.target), "2");
    const std::vector<Call> opens = calls_of(read_calls(u.scratch), "/usr/bin/open");
    EXPECT_EQ(opens.size(), relaunches ? 1u : 0u);
  }
}

TEST(Dmg, CopiesTheFirstBundleByNameAndRemovesTheImage) {
  Update u;
  Image image(u.scratch, "update.dmg");
  // B is made before A, so an updater that took the bundles in the order they were created would
  // pick the wrong one.
  make_bundle(image.folder + "/B.app", "B");
  make_bundle(image.folder + "/A.app", "A");
  HostRun run = run_with_host(u.scratch, {.stay_ms = 0},
                              {"dmg", image.file, u.target, u.target, "quiet"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(bundle_version(u.target), "A");
  EXPECT_FALSE(exists(image.file));
  const std::string staged = u.target + ".new-" + std::to_string(run.updater_pid);
  EXPECT_FALSE(exists(staged));
  const std::vector<Call> calls = read_calls(u.scratch);
  // A mount point of this run's own, private while the image is attached and
  // gone once it is detached.
  const std::string mount = attached_mount(calls);
  const std::string prefix = u.scratch / "tavro-upd-mnt-";
  EXPECT_EQ(mount.compare(0, prefix.size(), prefix), 0) << mount;
  // The mode and owner recorded at attach time: a directory that only its owner can read, write or
  // enter, belonging to the user running the test.
  EXPECT_EQ(read_file(u.scratch / "attach-mount"), "40700 " + std::to_string(geteuid()) + "\n");
  EXPECT_FALSE(exists(mount));
  std::vector<std::vector<std::string>> argvs;
  for (const Call& call : calls) argvs.push_back(call.argv);
  ASSERT_GE(argvs.size(), 5u);
  EXPECT_EQ(argvs[0],
            args({"/usr/bin/hdiutil", "attach", image.file, "-nobrowse", "-mountpoint", mount}));
  EXPECT_EQ(calls[0].fds, "nnn");
  // Clears the path before the copy. ditto merges into a folder that already exists, so files left
  // from before would end up in the new bundle.
  EXPECT_EQ(argvs[1], args({"/bin/rm", "-rf", staged}));
  EXPECT_EQ(argvs[2], args({"/usr/bin/ditto", mount + "/A.app", staged}));
  EXPECT_EQ(argvs[3], args({"/usr/bin/hdiutil", "detach", mount}));
  EXPECT_EQ(calls[3].fds, "nnn");
  EXPECT_EQ(argvs[4], args({"/bin/rm", "-f", image.file}));
}

// Every failure here happens before the checks, so standard error stays empty and codesign is not
// started. What differs is the image: it goes when it cannot be attached or holds no usable
// bundle, and stays when only the copying failed.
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
         // A good bundle is inside, so the failing attach is the only thing that can stop this
         // update.
         make_bundle(i.folder + "/A.app", "A");
         s.arrange("fail-attach");
       },
       true, false},
      {"an image with no bundle at its top level",
       [](const Scratch&, const Image& i) {
         // A real bundle, but one level down, next to a top-level name that has ".app" in the
         // middle and not at the end. Neither may be picked.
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
    // One call is the attach alone; two are the attach and its detach. A failed copy must still
    // detach the image.
    EXPECT_EQ(calls_of(calls, "/usr/bin/hdiutil").size(), c.detached ? 2u : 1u);
    EXPECT_TRUE(calls_of(calls, "/usr/bin/codesign").empty());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().argv, args({"/usr/bin/open", oldapp}));
    const std::string mount = attached_mount(calls);
    // An empty path would let the next check pass without looking at a mount point.
    EXPECT_FALSE(mount.empty());
    EXPECT_FALSE(exists(mount));
    EXPECT_FALSE(exists(marker_path(u.scratch)));
  }
}

// Plants, for each of the next `count` process ids, what another local user
// could put at a mount point named after it: a link to `victim`, or a folder
// of theirs. Returns the paths planted.
std::vector<std::string> plant_mount_points(const Scratch& scratch, const std::string& victim,
                                            int count) {
  const std::string last_pid = read_file("/proc/sys/kernel/ns_last_pid");
  const long last = std::strtol(last_pid.c_str(), nullptr, 10);  // 0 when unreadable
  std::vector<std::string> planted;
  // With a last pid of 1000 and a count of 400 this covers 1001 to 1400. Even numbers get a link
  // to the victim, odd ones a folder owned by another user.
  for (long pid = last + 1; pid <= last + count; ++pid) {
    const std::string path = scratch / ("tavro-upd-mnt-" + std::to_string(pid));
    // Paths still there from an earlier round are skipped and left out of the result, so each
    // round returns just what it planted itself.
    if (exists(path)) continue;
    if (pid % 2 == 0) {
      fs::create_directory_symlink(victim, path);
    } else {
      fs::create_directory(path);
      write_file(path + "/planted", "");
      // Giving a folder to another user needs privilege, so this expectation fails for an ordinary
      // user.
      EXPECT_EQ(chown(path.c_str(), geteuid() + 1, getegid()), 0);
    }
    planted.push_back(path);
  }
  return planted;
}

TEST(Dmg, TroubleWithAMountPointNeverCostsTheImage) {
  Update u;
  const std::string victim = u.scratch / "victim";
  fs::create_directory(victim);
  const std::string oldapp = u.scratch / "Running.app";
  make_bundle(oldapp, "1");
  // Mount points planted for every likely process id: two runs in a row still
  // install, each through a private mount point, and touch nothing planted.
  for (const char* version : {"2", "3"}) {
    SCOPED_TRACE(version);
    const std::vector<std::string> planted = plant_mount_points(u.scratch, victim, 400);
    Image image(u.scratch, std::string("update-") + version + ".dmg");
    make_bundle(image.folder + "/A.app", version);
    HostRun run = run_with_host(u.scratch, {.stay_ms = 0}, {"dmg", image.file, u.target, oldapp});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(bundle_version(u.target), version);
    const std::vector<Call> calls = read_calls(u.scratch);
    const std::string mount = attached_mount(calls);
    EXPECT_EQ(std::count(planted.begin(), planted.end(), mount), 0) << mount;
    // Anything attached or copied through one of the planted links would have landed in this
    // folder.
    EXPECT_TRUE(fs::is_empty(victim));
    for (const std::string& path : planted)
      ASSERT_TRUE(fs::is_symlink(path) || exists(path + "/planted")) << path;
    // Starts the next round with a fresh log; otherwise attached_mount would return the mount
    // point of the round before.
    fs::remove(u.scratch / "calls.log");
  }

  // No mount point can be made at all: the update is given up, the image kept.
  Image image(u.scratch, "update-4.dmg");
  make_bundle(image.folder + "/A.app", "4");
  // The temporary folder does not exist, so the run fails before any attach: the single logged
  // call is the reopening. The target keeps version 3 from the second round.
  HostRun run = run_with_host(u.scratch, {.stay_ms = 0, .tmp_dir = u.scratch / "no-such-folder"},
                              {"dmg", image.file, u.target, oldapp});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(exists(image.file));
  EXPECT_EQ(bundle_version(u.target), "3");
  const std::vector<Call> calls = read_calls(u.scratch);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, args({"/usr/bin/open", oldapp}));
}

TEST(Paths, AwkwardNamesReachEveryToolAsOneArgument) {
  Update u;
  // Relative paths, so one may begin with a dash; run from the scratch folder.
  const std::string cwd = fs::current_path();
  fs::current_path(u.scratch.path());
  // Holds spaces, both kinds of quotes, a semicolon and two command substitutions. If any path
  // went through a shell, "pwned" or "pwned2" would be created in the scratch folder, the current
  // one during the run.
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
  // Restored before the checks, which therefore reach the files through the scratch folder and not
  // by their relative names.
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
  const std::vector<Call> calls = read_calls(u.scratch);
  const std::string mount = attached_mount(calls);
  const std::string staged = "./" + target + ".new-" + std::to_string(run.updater_pid);
  const std::string target_arg = "./" + target;
  std::vector<std::vector<std::string>> argvs;
  for (const Call& call : calls) argvs.push_back(call.argv);
  // The complete order of a successful "dmg" run: the image is detached and removed before the
  // checks begin, and the staged copy is removed before the target is touched, registered and
  // cleared of quarantine. The old application goes last before the relaunch; its name begins with
  // "Old", so it is passed without "./".
  EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{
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
