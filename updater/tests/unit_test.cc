// Pieces of the updater that need no process of their own, and the proof that
// the release build starts the system tools from their own paths.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "updater/checks.h"
#include "updater/context.h"
#include "updater/flows.h"
#include "updater/runner.h"
#include "updater/settings.h"
#include "updater/staging.h"
#include "updater/swap_in.h"
#include "updater/tests/support.h"

namespace tavro::updater::test {
namespace {

namespace fs = std::filesystem;

// Both ReleaseBuild tests walk this table. The paths are written out here rather than taken from
// Runner, so a changed path there fails the comparison; a new Tool needs a row to be covered.
const std::pair<Tool, const char*> kToolPaths[] = {
    {Tool::codesign, "/usr/bin/codesign"},
    {Tool::spctl, "/usr/sbin/spctl"},
    {Tool::hdiutil, "/usr/bin/hdiutil"},
    {Tool::ditto, "/usr/bin/ditto"},
    {Tool::open, "/usr/bin/open"},
    {Tool::lsregister,
     "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
     "Support/lsregister"},
    {Tool::xattr, "/usr/bin/xattr"},
    {Tool::rm, "/bin/rm"},
    {Tool::touch, "/usr/bin/touch"},
};

TEST(ReleaseBuild, StartsEveryToolFromTheSystemPathAndWaitsTheFullTime) {
  // This test links the release build's settings.
  const Settings settings = build_settings();
  EXPECT_EQ(settings.tool_root, "");
  EXPECT_EQ(settings.team_id, UPDATER_TEAM_ID);
  EXPECT_EQ(settings.tmp_dir, "/tmp");
  EXPECT_EQ(settings.poll_interval, std::chrono::milliseconds(500));
  // 120 polls at 500 ms come to 60 seconds.
  EXPECT_EQ(settings.direct_wait_polls, 120);
  EXPECT_EQ(settings.settle, std::chrono::seconds(1));
  EXPECT_EQ(settings.relaunch_pause, std::chrono::seconds(1));
  EXPECT_EQ(settings.relaunch_attempts, 10);
  EXPECT_EQ(settings.crash_point, nullptr);
  const Runner runner(settings.tool_root);
  for (const auto& [tool, path] : kToolPaths) EXPECT_EQ(runner.path_of(tool), path);
}

TEST(ReleaseBuild, ProgramHoldsTheSystemPathsAndNothingOfTheTestBuild) {
  const std::string binary = read_file(UPDATER_RELEASE_PROGRAM);
  // An unreadable program would come back empty and satisfy both EXPECT_EQ searches below without
  // showing anything.
  ASSERT_FALSE(binary.empty());
  // The terminating zero is part of the search, so the path must end there: /usr/bin/open does not
  // match inside a longer string such as /usr/bin/opendiff.
  for (const auto& [tool, path] : kToolPaths)
    EXPECT_NE(binary.find(std::string(path) + '\0'), std::string::npos) << path;
  EXPECT_EQ(binary.find(UPDATER_TEST_TOOL_ROOT), std::string::npos);
  EXPECT_EQ(binary.find("TAVRO_UPDATER_TEST_"), std::string::npos);
}

TEST(PathArgument, KeepsEveryPathOneArgumentAndNeverAnOption) {
  EXPECT_EQ(path_argument("/Applications/Tavro.app"), "/Applications/Tavro.app");
  EXPECT_EQ(path_argument("rel/it's \"q\" $(x).app"), "rel/it's \"q\" $(x).app");
  // A leading dash could be read as an option by the tool; "./-rf" names the same file and starts
  // with a dot. The quotes and $( ) above stay, as they mean something to a shell but not in an
  // argument vector.
  EXPECT_EQ(path_argument("-rf"), "./-rf");
  EXPECT_EQ(path_argument(""), "");
}

TEST(ParsePid, AcceptsOnlyPlainPositiveDecimals) {
  EXPECT_EQ(parse_pid("1"), 1);
  EXPECT_EQ(parse_pid("4242"), 4242);
  // 2147483647 is 2^31 - 1, the largest value a 32-bit signed pid_t holds; the list below has the
  // next number, which must be refused and not wrap to a negative pid.
  EXPECT_EQ(parse_pid("2147483647"), 2147483647);
  const char* bad[] = {
      "",            // nothing
      "0",           // signal 0 to 0 reaches our own process group
      "-1",          // ... and -1 every process we may signal
      "+5",          // not how a pid is written
      "12x",         // trailing junk
      " 12",         // leading space
      "2147483648",  // beyond any pid
      "99999999999",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_pid(text).has_value()) << text;
}

TEST(ParseIntent, ComparesTheFirstLineExactly) {
  using namespace std::string_view_literals;
  // string_view carries a length, and the sv suffix keeps the bytes after the zero:
  // "quiet\0junk"sv is 10 bytes long, where a plain literal would stop at 5. The expected results
  // show that a carriage return, newline or zero ends the word, while a trailing space is part of
  // it.
  const std::pair<std::string_view, Intent> cases[] = {
      {"relaunch", Intent::relaunch},
      {"relaunch\n", Intent::relaunch},
      {"background\r\n", Intent::background},
      {"quiet\rrelaunch", Intent::quiet},
      {"quiet\0junk"sv, Intent::quiet},
      {"Relaunch", Intent::other},  // case matters
      {"relaunch ", Intent::other},
      {"", Intent::other},
      {"\nrelaunch", Intent::other},
      // Only 31 bytes are read, so a word past them is never seen.
      {"                               relaunch", Intent::other},
  };
  for (const auto& [bytes, intent] : cases)
    EXPECT_EQ(parse_intent(bytes), intent) << "'" << bytes << "'";
}

TEST(ReadIntent, ReadsRegularFilesOnlyAndAlwaysDeletes) {
  Scratch scratch;
  write_file(scratch / "intent", "background\r\n");
  EXPECT_EQ(read_intent(scratch / "intent"), Intent::background);
  EXPECT_FALSE(exists(scratch / "intent"));

  EXPECT_EQ(read_intent(scratch / "missing"), Intent::other);

  // A named pipe would block a plain open forever.
  ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_intent(scratch / "fifo"), Intent::other);
  EXPECT_FALSE(exists(scratch / "fifo"));

  // A link is not followed: the intent must be the host's own file.
  write_file(scratch / "elsewhere", "relaunch\n");
  ASSERT_EQ(symlink("elsewhere", (scratch / "link").c_str()), 0);
  EXPECT_EQ(read_intent(scratch / "link"), Intent::other);
  EXPECT_FALSE(exists(scratch / "link"));
  EXPECT_EQ(read_file(scratch / "elsewhere"), "relaunch\n");
}

TEST(TeamMatches, WantsTheWholeTeamIdentifierLine) {
  const std::string team = "ABCDE12345";
  EXPECT_TRUE(team_matches("Executable=/x\nTeamIdentifier=ABCDE12345\n", team));
  // The last line may lack its newline, and the next case has a carriage return before it; both
  // still count as whole lines.
  EXPECT_TRUE(team_matches("TeamIdentifier=ABCDE12345", team));
  EXPECT_TRUE(team_matches("TeamIdentifier=ABCDE12345\r\nSealed Resources=none\n", team));
  EXPECT_FALSE(team_matches("TeamIdentifier=not set\n", team));
  // One digit more and, below, one digit less: a search for the text alone would accept the longer
  // one.
  EXPECT_FALSE(team_matches("TeamIdentifier=ABCDE123456\n", team));
  EXPECT_FALSE(team_matches("TeamIdentifier=ABCDE1234\n", team));
  // Text an attacker's bundle controls, such as its executable's name.
  EXPECT_FALSE(team_matches("Executable=/A.app/Contents/MacOS/TeamIdentifier=ABCDE12345\n"
                            "TeamIdentifier=ZZZZZ99999\n",
                            team));
  EXPECT_FALSE(team_matches("", team));
}

TEST(FindBundle, TakesTheFirstAppInByteOrder) {
  Scratch scratch;
  const std::string image = scratch / "image";
  fs::create_directories(image + "/B.app");
  fs::create_directories(image + "/A.app");
  fs::create_directories(image + "/a.app");
  fs::create_directories(image + "/.hidden.app");
  fs::create_directories(image + "/Applications");
  // Byte values put A (0x41) before B (0x42) and a (0x61). The dot of .hidden.app (0x2E) sorts
  // before them all, so getting A.app shows that hidden names are skipped. Applications lacks the
  // .app ending.
  EXPECT_EQ(find_bundle(image), image + "/A.app");

  const std::string none = scratch / "none";
  // A bare ending with no name before it, an "app" without the dot and a plain file give no
  // bundle, and a missing folder gives the same nullopt.
  fs::create_directories(none + "/.app");
  fs::create_directories(none + "/app");
  write_file(none + "/README", "");
  EXPECT_EQ(find_bundle(none), std::nullopt);
  EXPECT_EQ(find_bundle(scratch / "missing"), std::nullopt);
}

TEST(Marker, HoldsThePidAndReplacesWhatWasPlantedWithoutFollowingIt) {
  Scratch scratch;
  Context context(test_settings(scratch));
  const std::string path = marker_path(scratch);

  // The marker's path is held in context.lock while it exists; remove_marker deletes the file and
  // empties the field.
  create_marker(context);
  EXPECT_EQ(context.lock, path);
  EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
  remove_marker(context);
  EXPECT_TRUE(context.lock.empty());
  EXPECT_FALSE(exists(path));

  // A link planted at the marker's path: the file it names stays untouched.
  write_file(scratch / "victim", "precious");
  ASSERT_EQ(symlink((scratch / "victim").c_str(), path.c_str()), 0);
  create_marker(context);
  EXPECT_EQ(read_file(scratch / "victim"), "precious");
  struct stat st;
  // lstat does not follow links, so a regular file here means the planted link was replaced, not
  // written through.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  remove_marker(context);

  // A folder there: no marker, the update goes on without one.
  fs::create_directory(path);
  create_marker(context);
  EXPECT_TRUE(context.lock.empty());
  remove_marker(context);
  EXPECT_TRUE(fs::is_directory(path));
  // The folder carries the prefix counted below and would be taken for a leftover.
  fs::remove(path);
  // Nothing left lying around by the attempts.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(scratch.path()))
    if (entry.path().filename().string().rfind("tavro-update-in-progress-", 0) == 0) ++entries;
  EXPECT_EQ(entries, 0u);
}

TEST(MountPoint, EachRunMakesAFreshPrivateFolderNobodyCouldPlant) {
  Scratch scratch;
  Context context(test_settings(scratch));
  std::vector<std::string> made;
  // Umask 0777 strips each permission bit from a newly made folder, so 0700 in that round must
  // come from more than the mode asked for at creation. With 022 alone, 0700 would come through
  // untouched.
  for (mode_t mask : {mode_t{022}, mode_t{0777}}) {  // the mode holds whatever the umask
    const mode_t before = umask(mask);
    const std::optional<std::string> mount = make_mount_point(context);
    // Restored before the first assertion, since a failed ASSERT returns from the test and would
    // leave the mask on the whole process.
    umask(before);
    ASSERT_TRUE(mount.has_value());
    made.push_back(*mount);
    const std::string prefix = scratch / "tavro-upd-mnt-";
    EXPECT_EQ(mount->compare(0, prefix.size(), prefix), 0) << *mount;
    EXPECT_EQ(mount->size(), prefix.size() + 6) << *mount;
    struct stat st;
    ASSERT_EQ(lstat(mount->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  EXPECT_NE(made[0], made[1]);

  context.settings.tmp_dir = scratch / "missing";
  EXPECT_EQ(make_mount_point(context), std::nullopt);
}

TEST(OverlapsInstalled, ProtectsTheInstalledBundleAndWhatHoldsIt) {
  Scratch scratch;
  const std::string target = scratch / "Apps/Tavro.app";
  make_bundle(target, "1");
  make_bundle(scratch / "Apps/Other.app", "0");
  ASSERT_EQ(symlink("Apps", (scratch / "alias").c_str()), 0);
  EXPECT_TRUE(overlaps_installed(target, target));
  EXPECT_TRUE(overlaps_installed(target + "/", target));
  EXPECT_TRUE(overlaps_installed(scratch / "alias/Tavro.app", target));
  EXPECT_TRUE(overlaps_installed(scratch / "Apps", target));
  EXPECT_TRUE(overlaps_installed("/", target));
  EXPECT_TRUE(overlaps_installed(target + "/Contents", target));
  EXPECT_TRUE(overlaps_installed(scratch / "alias", target));
  EXPECT_TRUE(overlaps_installed(scratch / "alias/Tavro.app/Contents/", target));
  EXPECT_FALSE(overlaps_installed(scratch / "Apps/Other.app", target));
  // This name begins with the target's full text but is a sibling, so a comparison of raw prefixes
  // would wrongly report an overlap.
  EXPECT_FALSE(overlaps_installed(scratch / "Apps/Tavro.app.old", target));
  EXPECT_FALSE(overlaps_installed(scratch / "Gone.app", target));
  // Nothing installed yet: the folder it would be made in still counts.
  const std::string fresh = scratch / "Apps/New.app";
  EXPECT_TRUE(overlaps_installed(scratch / "Apps", fresh));
  // Two levels are missing here, Missing and New.app; the folders that do exist above them still
  // count as holding the target.
  EXPECT_TRUE(overlaps_installed(scratch.path(), scratch / "Apps/Missing/New.app"));
  EXPECT_FALSE(overlaps_installed(scratch / "Apps/Other.app", fresh));
}

// The same folder under two paths that no link joins: a bind mount, made in a
// child with a mount namespace of its own.
TEST(OverlapsInstalled, SeesThroughABindMount) {
  Scratch scratch;
  const std::string target = scratch / "Apps/Tavro.app";
  make_bundle(target, "1");
  fs::create_directories(scratch / "mnt");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string apps = scratch / "Apps";
    const std::string mnt = scratch / "mnt";
    // Making a mount namespace takes privileges. Once in it, the mounts are made private down the
    // whole tree before the bind, or the new mount could spread to the parent's namespace. 77
    // tells the parent that the setup was not possible.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(apps.c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(77);
    const bool holds = overlaps_installed(scratch / "mnt", target);
    const bool is = overlaps_installed(scratch / "mnt/Tavro.app", target);
    const bool inside = overlaps_installed(scratch / "mnt/Tavro.app/Contents", target);
    const bool other = overlaps_installed(scratch / "mnt/Tavro.app", scratch / "Apps/New.app");
    // _exit skips destructors and exit handlers; a normal return would let the child's copy of
    // `scratch` delete the folder the parent still uses. A gtest failure recorded in the child
    // would not reach the parent, so the four answers travel as the exit status.
    _exit(holds && is && inside && !other ? 0 : 1);
  }
  const int status = wait_exit(child);
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tavro::updater::test
