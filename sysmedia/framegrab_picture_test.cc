// tavro-framegrab on the clips of broadcast cameras and phones: the size of
// 1080-line MXF clips, and HDR clips converted to standard-range BT.709 RGB.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sysmedia/test/framegrab_fixtures.h"

namespace {

using sysmedia_test::Recipe;
using sysmedia_test::RunResult;
using sysmedia_test::make_clip;

RunResult grab(std::vector<std::string> args) {
  args.insert(args.begin(), TAVRO_FRAMEGRAB);
  return sysmedia_test::run_program(args);
}

// 1080 lines as broadcast cameras write them into MXF, whose header gives
// the stored 1088.
std::vector<Recipe> mxf_recipes() {
  const std::vector<std::string> source = {"-f", "lavfi", "-i",
                                           "testsrc2=s=1920x1080:r=25:d=0.2"};
  auto with = [&source](std::vector<std::string> codec) {
    std::vector<std::string> args = source;
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
  };
  return {
      {"dnxhd", ".mxf", with({"-c:v", "dnxhd", "-b:v", "36M", "-pix_fmt", "yuv422p"})},
      {"xdcam", ".mxf",
       with({"-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-b:v", "30M", "-flags", "+ildct+ilme",
             "-top", "1"})},
      {"avc_intra", ".mxf",
       with({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv422p10le", "-x264-params",
             "keyint=1"})},
  };
}

TEST(FramegrabPicture, SizeModeGivesTheShownSizeOfMxfClips) {
  for (const Recipe& recipe : mxf_recipes()) {
    const std::string clip = make_clip(recipe);
    ASSERT_FALSE(clip.empty());
    struct Case {
      const char* max_width;
      const char* line;
    };
    for (const Case& c : {Case{"640", "640 360\n"}, Case{"2000", "1920 1080\n"}}) {
      const RunResult result = grab({"--size", clip, c.max_width});
      EXPECT_EQ(result.status, 0) << recipe.name;
      EXPECT_EQ(result.out, c.line) << recipe.name << " at " << c.max_width;
    }
    // The size it prints is a size the sampler fills.
    const RunResult sampled = grab({clip, "64", "36", "5"});
    EXPECT_EQ(sampled.status, 0) << recipe.name;
    EXPECT_EQ(sampled.out.size(), 64u * 36 * 3) << recipe.name;
  }
}

// 10-bit HEVC at BT.2020 as phones record HDR, the moving test picture put
// into the HDR signal with its white at 400 cd/m2 (highlights well above
// standard range); a key frame every 4 frames, no B-frames, so decoding and
// presentation order agree. `transfer` is zscale's and x265's name of it.
Recipe hdr_recipe(const char* name, const char* extension, const std::string& transfer,
                  const std::string& extra_params) {
  return {name, extension,
          {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=1", "-vf",
           "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=" + transfer +
               ":p=bt2020:m=bt2020nc:r=tv:npl=400,format=yuv420p10le",
           "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
           "log-level=error:keyint=4:min-keyint=4:bframes=0:scenecut=0:colorprim=bt2020:colormatrix=bt2020nc:transfer=" + transfer +
               extra_params}};
}

// What ffmpeg makes of the HDR frames `numbers`: tone-mapped to BT.709 at
// full size with its zscale and tonemap filters, then shrunk (area) to
// w x h RGB.
std::string tone_mapped_reference(const std::string& clip, const std::string& numbers, int width,
                                  int height) {
  const RunResult peer = sysmedia_test::run_ffmpeg(
      {"-i", clip, "-vf",
       "select='" + numbers +
           "',zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
           "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv444p,"
           "scale=" + std::to_string(width) + ":" + std::to_string(height) +
           ":flags=area+full_chroma_int+accurate_rnd,format=rgb24",
       "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
  EXPECT_EQ(peer.status, 0) << peer.err;
  return peer.out;
}

// PQ (with mastering and light-level metadata) and HLG come out as the
// tone-mapped BT.709 pictures, in both modes; the same pictures decoded with
// the matrix alone are far off.
TEST(FramegrabPicture, HdrClipsAreToneMappedToStandardRange) {
  const Recipe recipes[] = {
      hdr_recipe("hdr_pq", ".mp4", "smpte2084",
                 ":master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
                 "L(10000000,1):max-cll=1000,400"),
      hdr_recipe("hdr_hlg", ".mov", "arib-std-b67", ""),
  };
  const int w = 160;
  const int h = 90;
  const size_t record = static_cast<size_t>(w) * h * 3;
  for (const Recipe& recipe : recipes) {
    const std::string clip = make_clip(recipe);
    ASSERT_FALSE(clip.empty());
    // At 2 per second the samples are frames 0 and 12 (0.48 s), both key
    // frames: the same in either mode.
    const std::string expected = tone_mapped_reference(clip, "eq(n,0)+eq(n,12)", w, h);
    ASSERT_EQ(expected.size(), 2 * record);
    for (const char* mode : {"exact", ""}) {
      const RunResult result = grab({clip, std::to_string(w), std::to_string(h), "2", "0", mode});
      EXPECT_EQ(result.status, 0) << recipe.name << " " << mode;
      ASSERT_EQ(result.out.size(), 2 * record) << recipe.name << " " << mode;
      for (size_t k = 0; k < 2; ++k) {
        EXPECT_LE(framegrab_test::mean_abs_diff(result.out.substr(k * record, record),
                                                expected.substr(k * record, record)),
                  12.0)
            << recipe.name << " " << mode << " sample " << k;
      }
    }
    // The matrix-only decoding the clip's tags would give without tone
    // mapping: what the pictures must not look like.
    const RunResult plain = sysmedia_test::run_ffmpeg(
        {"-i", clip, "-frames:v", "1", "-vf",
         "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=area,format=rgb24",
         "-f", "rawvideo", "-"});
    ASSERT_EQ(plain.out.size(), record);
    const RunResult first = grab({clip, std::to_string(w), std::to_string(h), "1", "1", "exact"});
    ASSERT_EQ(first.out.size(), record);
    EXPECT_GE(framegrab_test::mean_abs_diff(first.out, plain.out), 20.0) << recipe.name;
  }
}

// Standard-range clips with wide-gamut tags but a standard transfer are not
// tone-mapped: they stay what their matrix makes of them.
TEST(FramegrabPicture, StandardRangeClipsAreNotToneMapped) {
  const Recipe recipe{"sdr_bt2020", ".mp4",
                      {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=0.4", "-vf",
                       "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le",
                       "-color_primaries", "bt2020", "-color_trc", "bt2020-10", "-colorspace",
                       "bt2020nc", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                       "log-level=error"}};
  const std::string clip = make_clip(recipe);
  ASSERT_FALSE(clip.empty());
  const RunResult result = grab({clip, "160", "90", "1", "1", "exact"});
  EXPECT_EQ(result.status, 0);
  const RunResult plain = sysmedia_test::run_ffmpeg(
      {"-i", clip, "-frames:v", "1", "-vf",
       "scale=160:90:flags=area+full_chroma_int+accurate_rnd,format=rgb24", "-f", "rawvideo",
       "-"});
  ASSERT_EQ(result.out.size(), 160u * 90 * 3);
  ASSERT_EQ(plain.out.size(), result.out.size());
  EXPECT_LE(framegrab_test::mean_abs_diff(result.out, plain.out), 2.0);
}

}  // namespace
