// tavro-crm info, start-up and shutdown of the SDK, the look-up table search and the
// loader's refusal, run as the host runs the program.
#include <gtest/gtest.h>

#include "crm/run_fixture.h"

namespace {

using crmtest::Env;
using crmtest::TempDir;
using crmtest::trace_lines;

constexpr char kObject[] =
    "{\"width\":64,\"height\":32,\"frame_count\":5,\"camera\":\"EOS C70\",\"metadata\":{"
    "\"created\":\"2024:05:17 14:03:09\",\"serial\":\"023021000123\","
    "\"firmware\":\"Firmware Version 1.0.6.1\",\"lens\":\"CN-E24mm T1.5 L F\"}}\n";

crmclip::ClipOptions small_clip() {
  crmclip::ClipOptions o;
  o.frames = 5;
  o.width = 64;
  o.height = 32;
  o.threads = 1;
  return o;
}

class Info : public ::testing::Test {
 protected:
  std::string clip(const crmclip::ClipOptions& options, const std::string& name = "a.crm") {
    const std::string path = dir_ / name;
    crmtest::write_clip(path, options);
    return path;
  }
  Env traced(Env env = {}) {
    env.push_back("TAVRO_CRMSDK_TRACE=" + trace_);
    return env;
  }
  TempDir dir_;
  std::string trace_ = dir_ / "trace";
};

TEST_F(Info, PrintsTheObjectExactlyForBothTiffByteOrders) {
  for (bool big_endian : {false, true}) {
    crmclip::ClipOptions o = small_clip();
    o.big_endian_tiff = big_endian;
    const std::string path = clip(o);
    std::remove(trace_.c_str());
    const crmtest::Result r = crmtest::run(crmtest::kProgram, {"info", path}, traced());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kObject);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(trace_lines(trace_, "init").size(), 1u);
    EXPECT_EQ(trace_lines(trace_, "terminate"), std::vector<std::string>{"terminate open_refs=0"});
  }
}

TEST_F(Info, TextsAreEscapedAndAbsentOnesEmpty) {
  crmclip::ClipOptions o = small_clip();
  o.texts.camera = "EOS \"C70\" \\ Mark\tII";
  o.texts.lens.reset();
  o.texts.serial.reset();
  const crmtest::Result r = crmtest::run(crmtest::kProgram, {"info", clip(o)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"width\":64,\"height\":32,\"frame_count\":5,"
            "\"camera\":\"EOS \\\"C70\\\" \\\\ Mark\\u0009II\",\"metadata\":{"
            "\"created\":\"2024:05:17 14:03:09\",\"serial\":\"\","
            "\"firmware\":\"Firmware Version 1.0.6.1\",\"lens\":\"\"}}\n");
}

// The object lost on the way out is a short write, as for frame records; the clip is
// never written to, also when stdout is closed and the clip could take its descriptor.
TEST_F(Info, AnObjectThatCannotBeWrittenIsStatus6) {
  const std::string path = clip(small_clip());
  const std::string before = crmtest::read_file(path);
  ASSERT_FALSE(before.empty());
  // Untraced with stdout closed: the trace file would be the first file opened.
  for (const char* out : {"/dev/full", ""}) {
    SCOPED_TRACE(*out ? out : "stdout closed");
    const bool traced_run = *out != '\0';
    std::remove(trace_.c_str());
    const crmtest::Result r = crmtest::run_with_stdout(crmtest::kProgram, {"info", path}, out,
                                                       traced_run ? traced() : Env{});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 6) << r.err;
    if (traced_run) {
      EXPECT_EQ(trace_lines(trace_, "terminate"),
                std::vector<std::string>{"terminate open_refs=0"});
    }
    EXPECT_TRUE(crmtest::read_file(path) == before);
  }
}

TEST_F(Info, ClipsThatCannotBeOpenedEndWithStatus4AndTheSdkShutDown) {
  const std::string not_crm = dir_ / "notes.txt";
  crmtest::write_text(not_crm, "these are not the frames you are looking for\n");
  crmclip::ClipOptions no_canon = small_clip();
  no_canon.canon_box = false;
  const std::string paths[] = {not_crm, dir_ / "absent.crm", clip(no_canon, "nocanon.crm")};
  for (const std::string& path : paths) {
    for (const char* command : {"info", "gray", "rgb"}) {
      std::remove(trace_.c_str());
      const crmtest::Result r =
          crmtest::run(crmtest::kProgram, {command, path, "16", "16"}, traced());
      EXPECT_EQ(r.status, 4) << path << " " << command;
      EXPECT_EQ(r.out, "");
      const std::string message = "tavro-crm: could not open " + path + "\n";
      ASSERT_GE(r.err.size(), message.size());
      // The parser's own lines may come first.
      EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message) << r.err;
      EXPECT_EQ(trace_lines(trace_, "terminate").size(), 1u) << path << " " << command;
    }
  }
}

TEST_F(Info, RefusedStartEndsWithStatus3AndNoShutdown) {
  const std::string path = clip(small_clip());
  for (const char* command : {"info", "gray", "rgb"}) {
    std::remove(trace_.c_str());
    const crmtest::Result r =
        crmtest::run(crmtest::kProgram, {command, path, "16", "16"},
                     traced({"TAVRO_CRMSDK_REFUSE_START=no licence on this machine"}));
    EXPECT_EQ(r.status, 3) << command;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavro-crm: Canon's library would not start (80010003 no licence on this "
                     "machine)\n");
    EXPECT_EQ(trace_lines(trace_, "init").size(), 1u);
    EXPECT_TRUE(trace_lines(trace_, "terminate").empty());
  }
}

TEST_F(Info, BadArgumentsNeverStartTheSdk) {
  const std::string path = clip(small_clip());
  const crmtest::Result r = crmtest::run(crmtest::kProgram, {"gray", path, "1", "16"}, traced());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tavro-crm: bad size\n");
  EXPECT_EQ(crmtest::read_file(trace_), "");
}

// A copy of the application's layout: bin/tavro-crm, Frameworks/CrmSdk.framework/...,
// Resources/.
class LutSearch : public Info {
 protected:
  void SetUp() override {
    crmtest::make_dirs(dir_ / "app/bin");
    crmtest::make_dirs(dir_ / "app/Frameworks/CrmSdk.framework/Versions/A");
    crmtest::make_dirs(dir_ / "app/Resources");
    crmtest::copy_file(crmtest::kProgram, program_, true);
    crmtest::copy_file(crmtest::kSdkLibrary, dir_ / "app/Frameworks/CrmSdk.framework/Versions/A/CrmSdk",
                       false);
    clip_ = clip(small_clip());
  }
  // The folders the SDK was given.
  std::vector<std::string> luts_given(Env env) {
    std::remove(trace_.c_str());
    const crmtest::Result r = crmtest::run(program_, {"info", clip_}, traced(env));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kObject);
    return trace_lines(trace_, "luts");
  }
  std::string program_ = dir_ / "app/bin/tavro-crm";
  std::string clip_;
};

TEST_F(LutSearch, EnvironmentFolderWithoutCanonLutsMovesOnToResources) {
  crmtest::make_dirs(dir_ / "app/Resources/CanonLUTs");
  crmtest::make_dirs(dir_ / "mine");
  EXPECT_EQ(luts_given({"TAVRO_CRM_LUTS=" + (dir_ / "mine")}),
            std::vector<std::string>{"luts dir=" + (dir_ / "app/bin/../Resources") + " flag=1"});
  crmtest::make_dirs(dir_ / "mine/CanonLUTs");
  EXPECT_EQ(luts_given({"TAVRO_CRM_LUTS=" + (dir_ / "mine")}),
            std::vector<std::string>{"luts dir=" + (dir_ / "mine") + " flag=1"});
}

TEST_F(LutSearch, FrameworksComeBeforeResourcesAndTheProgramFolderLast) {
  crmtest::make_dirs(dir_ / "app/bin/CanonLUTs");
  EXPECT_EQ(luts_given({}),
            std::vector<std::string>{"luts dir=" + (dir_ / "app/bin") + " flag=1"});
  crmtest::make_dirs(dir_ / "app/Resources/CanonLUTs");
  crmtest::make_dirs(dir_ / "app/Frameworks/CanonLUTs");
  EXPECT_EQ(luts_given({}),
            std::vector<std::string>{"luts dir=" + (dir_ / "app/bin/../Frameworks") + " flag=1"});
}

TEST_F(LutSearch, NoFolderMeansNoCall) {
  EXPECT_EQ(luts_given({"TAVRO_CRM_LUTS="}), std::vector<std::string>{});
  EXPECT_EQ(luts_given({}), std::vector<std::string>{});
}

TEST(Loader, RefusesToStartTheProgramWithoutTheSdk) {
  TempDir dir;
  const std::string alone = dir / "tavro-crm";
  crmtest::copy_file(crmtest::kProgram, alone, true);
  const crmtest::Result r = crmtest::run(alone, {"info", "/nonexistent.crm"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 4);  // it never got as far as the clip
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("CrmSdk"), std::string::npos) << r.err;
}

}  // namespace
