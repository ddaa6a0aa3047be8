// tavro-braw finding and loading the SDK library, and opening clips, run as the
// host runs the program: the framework folder search, its four messages and
// statuses, the release of every SDK object, and no link to the library.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "braw/library_search.h"
#include "braw/tool_fixture.h"

namespace {

using brawtest::Env;
using brawtest::Result;
using brawtest::TempDir;

// Together with kWouldNotLoad this separates two failures that share exit status 3, so tests must
// compare the text as well as the status.
constexpr char kNotFound[] = "tavro-braw: Blackmagic RAW library not found\n";
constexpr char kWouldNotLoad[] = "tavro-braw: Blackmagic RAW library would not load\n";
const std::string kRealFramework = std::string(brawtest::kFrameworks) + "/BlackmagicRawAPI.framework";

// 64 x 32 differs from the default picture size, so its numbers in the output show that this clip
// was the one read.
brawclip::ClipOptions small_clip() {
  brawclip::ClipOptions o;
  o.width = 64;
  o.height = 32;
  o.frames = 3;
  o.threads = 1;
  return o;
}

// A copy of tavro-braw in <dir>/app/bin, with framework folders placed around it
// by each test: the real stand-in, one whose library has no entry points, or one
// whose library is not a library at all.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would put the fixture's folders in the root of the file system, so the setup
    // stops here.
    ASSERT_FALSE(dir_.path().empty());
    brawtest::make_dirs(bin_);
    // A copy and not a link: /proc/self/exe names the file a link leads to, so the search would
    // start around the original program and miss the folders placed here.
    tavro::testsupport::copy_file(brawtest::kProgram, program_, true);
    brawtest::write_clip(clip_, small_clip());
  }

  // Only kReal lets a run succeed. The other two are found by the search and fail at loading,
  // which makes them decoys that reveal a wrong choice of folder.
  enum class Kind { kReal, kNoEntryPoint, kNotALibrary };
  // Puts a BlackmagicRawAPI.framework of `kind` into `folder`.
  void place(const std::string& folder, Kind kind) {
    brawtest::make_dirs(folder);
    const std::string framework = folder + "/BlackmagicRawAPI.framework";
    if (kind == Kind::kReal) {
      // symlink() fails when the name already exists, so a folder must be cleared before a
      // framework is placed in it again.
      ASSERT_EQ(symlink(kRealFramework.c_str(), framework.c_str()), 0);
      return;
    }
    brawtest::make_dirs(framework);
    if (kind == Kind::kNoEntryPoint) {
      tavro::testsupport::copy_file(TAVRO_BRAW_NOT_AN_SDK, framework + "/BlackmagicRawAPI", false);
    } else {
      brawtest::write_text(framework + "/BlackmagicRawAPI", "not a shared object\n");
    }
  }

  // Runs the copy at program_, so the folders relative to the executable are the ones under app.
  Result info(Env env = {}) { return tavro::testsupport::run(program_, {"info", clip_}, env); }

  TempDir dir_{"braw-search"};
  // This and the next members are each built from earlier ones, so their order matters.
  const std::string bin_ = dir_ / "app/bin";
  const std::string program_ = bin_ + "/tavro-braw";
  const std::string clip_ = dir_ / "clip.braw";
};

// Where two frameworks are placed, one loads and one does not, so the status tells which was
// chosen.
TEST_F(Search, TheFirstFolderHoldingAFrameworkIsTheOneLoaded) {
  const std::string app = dir_ / "app";
  const std::string elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, Kind>> frameworks;
    Env env;
    int status;
    const char* err;
  };
  // The search settles on a folder by the framework's presence alone. Once one is chosen there is
  // no second try: a broken framework beside the executable gives status 3 although ../Frameworks
  // holds a good one. Only a folder with no framework at all, like the fixture's own directory in
  // TAVRO_BRAW_LIB, lets the search go on.
  const Case cases[] = {
      {"beside the executable, TAVRO_BRAW_LIB empty", {{bin_, Kind::kReal}},
       {"TAVRO_BRAW_LIB="}, 0, ""},
      {"beside the executable wins over ../Frameworks",
       {{bin_, Kind::kReal}, {app + "/Frameworks", Kind::kNoEntryPoint}}, {}, 0, ""},
      {"beside the executable is looked at first",
       {{bin_, Kind::kNoEntryPoint}, {app + "/Frameworks", Kind::kReal}}, {}, 3, kWouldNotLoad},
      {"../Frameworks before ./Frameworks",
       {{app + "/Frameworks", Kind::kReal}, {bin_ + "/Frameworks", Kind::kNotALibrary}}, {}, 0,
       ""},
      {"./Frameworks", {{bin_ + "/Frameworks", Kind::kReal}}, {}, 0, ""},
      {"TAVRO_BRAW_LIB first", {{elsewhere, Kind::kReal}, {bin_, Kind::kNotALibrary}},
       {"TAVRO_BRAW_LIB=" + elsewhere}, 0, ""},
      {"TAVRO_BRAW_LIB first, even when it will not load",
       {{elsewhere, Kind::kNoEntryPoint}, {bin_, Kind::kReal}},
       {"TAVRO_BRAW_LIB=" + elsewhere}, 3, kWouldNotLoad},
      {"a folder without the framework is passed over", {{bin_, Kind::kReal}},
       {"TAVRO_BRAW_LIB=" + dir_.path()}, 0, ""},
      {"not a shared object", {{bin_, Kind::kNotALibrary}}, {}, 3, kWouldNotLoad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Clears what the previous case placed. In bin_ only the framework goes, because the program
    // itself lives there. Removing a link leaves the framework it points to untouched.
    for (const std::string& d : {bin_ + "/BlackmagicRawAPI.framework",
                                 app + "/Frameworks", bin_ + "/Frameworks", elsewhere}) {
      std::filesystem::remove_all(d);
    }
    for (const auto& [folder, kind] : c.frameworks) place(folder, kind);
    const Result r = info(c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      // rfind() from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.out.rfind("{\"width\":64,\"height\":32,", 0), 0u) << r.out;
    } else {
      // A failed run must leave stdout empty, so that a caller cannot take part of an object for a
      // result.
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(Search, NoFrameworkAnywhereIsReportedForEveryCommand) {
  // These two fixed folders end every search, so a framework installed there would be found and
  // the expected failure could not happen.
  for (const char* folder : {braw::kPlayerFrameworks, braw::kResolveFrameworks}) {
    struct stat info;
    if (stat((std::string(folder) + "/BlackmagicRawAPI.framework").c_str(), &info) == 0) {
      GTEST_SKIP() << "this machine has a framework in " << folder;
    }
  }
  const std::vector<std::vector<std::string>> commands = {
      {"info", clip_}, {"audio", clip_}, {"gray", clip_, "16", "16"}, {"rgb", clip_, "16", "16"}};
  for (const auto& args : commands) {
    // No setting, an empty one, and a folder that exists but holds no framework must all end the
    // same way, for each of the four commands: twelve runs.
    for (const Env& env : {Env{}, Env{"TAVRO_BRAW_LIB="}, Env{"TAVRO_BRAW_LIB=" + dir_.path()}}) {
      SCOPED_TRACE(args[0] + (env.empty() ? "" : " with " + env[0]));
      const Result r = tavro::testsupport::run(program_, args, env);
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, kNotFound);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Loading, TheProgramIsNotLinkedToTheLibrary) {
  // The dynamic section names every library the loader must find before main.
  const Result r = tavro::testsupport::run("/usr/bin/readelf", {"-d", brawtest::kProgram});
  ASSERT_EQ(r.status, 0) << r.err;
  // Proves that readelf listed a dynamic section; without it the two absence checks below would
  // also pass on empty output.
  EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("BlackmagicRaw"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Frameworks"), std::string::npos) << r.out;  // no run path to it
}

// Each case is run through all four commands, which must fail alike in status, message and
// released objects.
TEST(Opening, ACodecRefusedOrAClipThatWillNotOpen) {
  TempDir dir("braw-open");
  const std::string not_a_clip = dir / "notes.txt";
  brawtest::write_text(not_a_clip, "these are not the frames you are looking for\n");
  // A well-formed clip apart from its magic, so the refusal is not due to a missing or truncated
  // body.
  brawclip::ClipOptions wrong_magic = small_clip();
  wrong_magic.magic = "TVBRAW99";
  const std::string other = dir / "other.braw";
  brawtest::write_clip(other, wrong_magic);
  const std::string good = dir / "good.braw";
  brawtest::write_clip(good, small_clip());
  const std::string trace = dir / "trace";
  struct Case {
    std::string clip;
    Env env;
    int status;
    std::string err;
  };
  // The paths cover a text file, a clip with the wrong magic, a missing file and a directory. The
  // last case uses a good clip, so the refused codec is the only cause of its failure, and the
  // message names no path.
  const Case cases[] = {
      {not_a_clip, {}, 4, "tavro-braw: could not open " + not_a_clip + "\n"},
      {other, {}, 4, "tavro-braw: could not open " + other + "\n"},
      {dir / "absent.braw", {}, 4, "tavro-braw: could not open " + dir / "absent.braw" + "\n"},
      {dir.path(), {}, 4, "tavro-braw: could not open " + dir.path() + "\n"},
      {good, {"TAVRO_BRAWSDK_REFUSE_CODEC=1"}, 3, "tavro-braw: no codec\n"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", c.clip}, {"audio", c.clip},
          {"gray", c.clip, "16", "16"}, {"rgb", c.clip, "16", "16", "0", "1"}}) {
      SCOPED_TRACE(args[0] + " " + c.clip);
      const Result r = brawtest::run_tool(args, c.env, trace);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      // What was made is released, last made first.
      std::vector<std::string> releases = brawtest::trace_lines(trace, "release");
      // Status 4 means the codec existed when the clip failed to open, so both are released. With
      // the codec refused there is only the factory. No clip is listed in either case because none
      // was made.
      const std::vector<std::string> expected =
          c.status == 4 ? std::vector<std::string>{"release codec", "release factory"}
                        : std::vector<std::string>{"release factory"};
      EXPECT_EQ(releases, expected);
    }
  }
}

}  // namespace
