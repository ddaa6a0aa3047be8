// tavro-braw info, byte for byte, run as the host runs it: clips with and without
// sound, metadata of every type (those the tool does not write first, in the
// middle and last), hostile texts, a zero frame rate and an SDK whose queries fail.
#include <gtest/gtest.h>

#include "braw/tool_fixture.h"

namespace {

using brawtest::Env;
using brawtest::Result;
using brawtest::TempDir;
using namespace brawclip;

// The members every default clip begins with, up to the comma after "camera", so a test can append
// the audio value next. The duration is frames over rate: 24 / 24.000000 = 1.000000.
constexpr char kHead[] =
    "{\"width\":320,\"height\":180,\"fps\":24.000000,\"frame_count\":24,\"duration_s\":1.000000,"
    "\"timecode\":\"01:00:00:00\",\"drop_frame\":false,"
    "\"camera\":\"Blackmagic Pocket Cinema Camera 6K\",";
// Closes both the metadata object and the outer one and ends with the tool's newline, so it has to
// be the last piece of an expected text.
constexpr char kDefaultMetadata[] =
    "\"metadata\":{\"manufacturer\":\"Blackmagic Design\",\"firmware_version\":\"8.6\","
    "\"iso\":800,\"white_balance_kelvin\":5600,\"white_balance_tint\":-3,"
    "\"shutter_angle\":180,\"camera_number\":1,\"lens_type\":\"Sigma 18-35mm f/1.8 DC HSM\"}}\n";

// Each test gets its own directory, and each call of info() overwrites the one clip in it. A loop
// over cases therefore never sees the clip of an earlier case.
class Info : public ::testing::Test {
 protected:
  // Writes `options` as a clip (pictures at the smallest cost) and runs info on it.
  Result info(ClipOptions options, Env env = {}) {
    // These two replace whatever the caller set, so a test cannot vary them through info(). The
    // options are a copy, so the caller's own stay as they were.
    options.distinct = 1;
    options.threads = 1;
    const std::string path = dir_ / "clip.braw";
    brawtest::write_clip(path, options);
    return brawtest::run_tool({"info", path}, env, trace_);
  }
  // Checks the run succeeded with `object` and that a real JSON parser takes it.
  void expect_object(const Result& r, const std::string& object) {
    // The tool's stderr is attached to the status check, because on a failed run it holds the
    // reason.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, object);
    std::string why;
    // The byte comparison alone would pass if the expected text itself were malformed; the parser
    // rules that out.
    EXPECT_TRUE(brawtest::parses_as_json(r.out, &why)) << why << r.out;
  }
  TempDir dir_{"braw-info"};
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string trace_ = dir_ / "trace";
};

TEST_F(Info, TheObjectWithAndWithoutSound) {
  // A clip without sound still has the "audio" member, as null, so the set of members does not
  // depend on the clip.
  expect_object(info(ClipOptions{}), std::string(kHead) + "\"audio\":null," + kDefaultMetadata);

  // 96000 samples at 48000 a second is two seconds of sound, yet kHead still expects a duration of
  // 1.000000: the duration comes from the frames alone.
  ClipOptions o;
  o.sound.present = true;
  o.sound.samples = 96000;
  expect_object(info(o), std::string(kHead) +
                             "\"audio\":{\"channels\":2,\"sample_rate\":48000,\"bits\":24,"
                             "\"samples\":96000}," +
                             kDefaultMetadata);
  // Every object the tool took is given back, the clip's last.
  const std::vector<std::string> releases = brawtest::trace_lines(trace_, "release");
  // Comparing the whole list pins order and number, so a leaked object, a second release or a
  // changed order fails. Only the second run is listed, which is why there is one codec and a
  // clip-audio entry.
  EXPECT_EQ(releases, (std::vector<std::string>{"release clip-ex", "release clip-audio",
                                                "release metadata-iterator", "release clip",
                                                "release codec", "release factory"}));
}

// Each case fixes the text from "fps" to the camera's value; everything around it is held constant
// in the loop below.
TEST_F(Info, FramesRatesTimecodesAndCameras) {
  struct Case {
    float fps;
    uint64_t frames;
    Timecode start;
    bool drop;
    std::string camera;
    std::string expected;  // from "fps" to "camera"'s value
  };
  const Case cases[] = {
      {0, 24, {1, 0, 0, 0}, false, "X",
       "\"fps\":0.000000,\"frame_count\":24,\"duration_s\":0.000000,"
       "\"timecode\":\"01:00:00:00\",\"drop_frame\":false,\"camera\":\"X\""},
      {29.97f, 1000, {10, 59, 59, 29}, true, "URSA Mini Pro 12K",
       "\"fps\":29.969999,\"frame_count\":1000,\"duration_s\":33.366701,"
       "\"timecode\":\"10:59:59;29\",\"drop_frame\":true,\"camera\":\"URSA Mini Pro 12K\""},
      {23.976f, 0, {0, 0, 0, 0}, false, "",  // no frame 0: no timecode
       "\"fps\":23.976000,\"frame_count\":0,\"duration_s\":0.000000,"
       "\"timecode\":\"\",\"drop_frame\":false,\"camera\":\"\""},
      {60, 7, {23, 59, 59, 59}, false, "tab\there \"quoted\" back\\slash\n\x01\x1f \xc3\xa9",
       "\"fps\":60.000000,\"frame_count\":7,\"duration_s\":0.116667,"
       "\"timecode\":\"23:59:59:59\",\"drop_frame\":false,"
       "\"camera\":\"tab\\u0009here \\\"quoted\\\" back\\\\slash\\u000a\\u0001\\u001f \xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ClipOptions o;
    o.width = 64;
    o.height = 48;
    o.fps = c.fps;
    o.frames = c.frames;
    o.start = c.start;
    o.drop_frame = c.drop;
    o.camera = c.camera;
    // Without this the default entries would follow the camera, and the fixed ending with an empty
    // metadata object would not match.
    o.metadata.clear();
    expect_object(info(o), "{\"width\":64,\"height\":48," + c.expected +
                               ",\"audio\":null,\"metadata\":{}}\n");
  }
}

TEST_F(Info, MetadataOfTypesTheToolDoesNotWriteIsLeftOutWherePlaced) {
  // Four ways for a value to be unwritable: a 64-bit float, an array, an empty variant and a type
  // code with no known meaning to the tool.
  const MetaEntry unsupported[] = {
      meta_f64("f64", 2.5), meta_u32_array("array", {1, 2, 3}), meta_raw("empty", kEmpty, {}),
      meta_raw("type 42", 42, {1, 2, 3, 4})};
  const std::vector<MetaEntry> kept = {meta_u8("a", 7), meta_text("b", "two"),
                                       meta_s32("c", -70000)};
  // The same text is expected for every layout, since skipped entries must leave no trace. A
  // separator chosen by position in the clip would fail here: with the odd entry first it would
  // write a comma before "a", and with it last a comma after "c".
  const std::string kept_text = "\"a\":7,\"b\":\"two\",\"c\":-70000";
  for (const MetaEntry& odd : unsupported) {
    // First, in the middle, last, everywhere, and alone.
    const std::vector<std::vector<MetaEntry>> layouts = {
        {odd, kept[0], kept[1], kept[2]},
        {kept[0], odd, kept[1], odd, kept[2]},
        {kept[0], kept[1], kept[2], odd},
        {odd, kept[0], odd, odd, kept[1], odd, kept[2], odd},
    };
    for (const auto& layout : layouts) {
      SCOPED_TRACE(odd.key + " among " + std::to_string(layout.size()) + " entries");
      ClipOptions o;
      o.metadata = layout;
      const Result r = info(o);
      const std::string tail = ",\"metadata\":{" + kept_text + "}}\n";
      // Must stop the test when it fails: the subtraction in the next line is unsigned, so a
      // shorter output would wrap to a huge offset and make substr() throw.
      ASSERT_GE(r.out.size(), tail.size()) << r.err;
      EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
      std::string why;
      EXPECT_TRUE(brawtest::parses_as_json(r.out, &why)) << why << r.out;
    }
    SCOPED_TRACE(odd.key + " alone");
    ClipOptions o;
    // With two skipped entries and nothing kept, a comma written between entries would show up
    // inside the braces.
    o.metadata = {odd, odd};
    const Result r = info(o);
    // 15 is the length of the expected text, newline included.
    EXPECT_EQ(r.out.substr(r.out.size() - 15), "\"metadata\":{}}\n");
  }
}

TEST_F(Info, EveryValueTypeAndHostileTexts) {
  ClipOptions o;
  // Integers sit at the limits of their types, where a wrong width or sign would show. The lowest
  // 32-bit value is written as a subtraction because 2147483648 does not fit an int. The control
  // text is given its length, since a plain literal would end at its leading NUL.
  o.metadata = {meta_u8("u8", 255),
                meta_s16("s16", -32768),
                meta_u16("u16", 65535),
                meta_s32("s32", -2147483647 - 1),
                meta_u32("u32", 4294967295u),
                meta_f32("f32", 0.1f),
                meta_f32("big", 3.0e38f),
                meta_f32("nan", __builtin_nanf("")),
                meta_f32("inf", __builtin_inff()),
                meta_text("newline", "line one\nline two"),
                meta_text("quote\"key\\", "\x7f\xe2\x82\xac\xf0\x9f\x8e\xac"),
                meta_text("", ""),
                meta_text("bad utf-8", "\xff\xfe\xc3"),
                meta_text("control", std::string("\x00\x01\x02", 3))};
  const Result r = info(o);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string metadata = r.out.substr(r.out.find("\"metadata\":"));
  // The three invalid bytes each become one U+FFFD (ef bf bd), while valid multi-byte text and
  // 0x7f are kept as they are. The control text comes out empty because its first byte is NUL,
  // which ends it. An empty key is still written.
  EXPECT_EQ(metadata,
            "\"metadata\":{\"u8\":255,\"s16\":-32768,\"u16\":65535,\"s32\":-2147483648,"
            "\"u32\":4294967295,\"f32\":0.1,\"big\":3e+38,\"nan\":null,\"inf\":null,"
            "\"newline\":\"line one\\u000aline two\","
            "\"quote\\\"key\\\\\":\"\x7f\xe2\x82\xac\xf0\x9f\x8e\xac\","
            "\"\":\"\",\"bad utf-8\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\","
            "\"control\":\"\"}}\n");
  std::string why;
  EXPECT_TRUE(brawtest::parses_as_json(r.out, &why)) << why << r.out;
}

// The two cases cut off different sources: the clip's own queries, and the clip-ex object.
TEST_F(Info, WhatTheSdkWillNotTellStaysZeroEmptyOrFalse) {
  ClipOptions o;
  // Set to true so that a false in the output can only mean the flag was not obtained.
  o.drop_frame = true;
  o.fps = 30;
  o.sound.present = true;
  o.sound.samples = 10;
  struct Case {
    const char* env;
    std::string expected;
  };
  // With the clip's queries failing, the flag is still true, so it does not depend on them.
  // Without clip-ex the flag falls back to false, yet the timecode keeps its ";" because that text
  // comes from the clip. The duration there is 24 / 30 = 0.8.
  const Case cases[] = {
      {"TAVRO_BRAWSDK_FAIL_CLIP_QUERIES=1",
       "{\"width\":0,\"height\":0,\"fps\":0.000000,\"frame_count\":0,\"duration_s\":0.000000,"
       "\"timecode\":\"\",\"drop_frame\":true,\"camera\":\"\","},
      {"TAVRO_BRAWSDK_NO_CLIP_EX=1",
       "{\"width\":320,\"height\":180,\"fps\":30.000000,\"frame_count\":24,"
       "\"duration_s\":0.800000,\"timecode\":\"01:00:00;00\",\"drop_frame\":false,"
       "\"camera\":\"Blackmagic Pocket Cinema Camera 6K\","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    const Result r = info(o, {c.env});
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the part up to the camera is compared; the parser below checks that what follows is
    // still well formed.
    EXPECT_EQ(r.out.substr(0, c.expected.size()), c.expected);
    std::string why;
    EXPECT_TRUE(brawtest::parses_as_json(r.out, &why)) << why << r.out;
  }
}

TEST_F(Info, AKeyThatCannotBeReadEndsTheWalk) {
  ClipOptions o;
  o.metadata = {meta_u8("a", 1), meta_u8("b", 2), meta_u8("c", 3)};
  // The number is the zero-based index of the entry whose key fails. With "1" only "a" is left:
  // "c" is readable but lies behind the failure, so it is lost too.
  for (const auto& [failing, members] :
       std::vector<std::pair<std::string, std::string>>{
           {"0", ""}, {"1", "\"a\":1"}, {"2", "\"a\":1,\"b\":2"}}) {
    const Result r = info(o, {"TAVRO_BRAWSDK_FAIL_KEYS=" + failing});
    // A walk cut short is not an error to the caller: the entries read so far are reported with
    // status 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find("\"metadata\"")), "\"metadata\":{" + members + "}}\n");
  }
  // No iterator at all (no entries) gives an empty object.
  o.metadata.clear();
  const Result r = info(o);
  EXPECT_EQ(r.out.substr(r.out.find("\"metadata\"")), "\"metadata\":{}}\n");
}

// Output that cannot be written, to a full device or a closed descriptor, is
// status 6, for the information object as for frame records.
TEST_F(Info, LostOutputIsStatus6) {
  // The clip is written here and not through info(), because these runs need a stdout of their own
  // choosing.
  const std::string path = dir_ / "clip.braw";
  ClipOptions options;
  options.distinct = 1;
  brawtest::write_clip(path, options);
  struct Case {
    std::vector<std::string> args;
    std::string stdout_path;  // empty: closed
  };
  // /dev/full opens normally and then refuses each write for lack of space, while a closed
  // descriptor is unusable from the start. The gray run asks for three 16 x 16 frames from frame
  // 0, which takes the frame-writing path.
  const Case cases[] = {
      {{"info", path}, "/dev/full"},
      {{"info", path}, ""},
      {{"gray", path, "16", "16", "0", "3"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " > " + (c.stdout_path.empty() ? "(closed)" : c.stdout_path));
    const Result r = brawtest::run_with_stdout(brawtest::kProgram, c.args, c.stdout_path);
    EXPECT_EQ(r.status, 6) << r.err;
  }
}

}  // namespace
