// Unit tests of the pieces under tavro-lumagrab: the strict integer argument,
// the media layer's pure helpers, the luma tables and the renderer on
// synthetic pictures of every kind of source.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysmedia/lumagrab.h"
#include "sysmedia/lumagrab_luma.h"
#include "sysmedia/lumagrab_scale.h"
#include "sysmedia/media.h"
#include "sysmedia/strict_int.h"
#include "tools/testsupport/guard_page.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace sysmedia {
namespace {

// The accepted form is at most one sign followed by ASCII decimal digits that fill the whole text
// and fit in an int64_t. Everything else is refused, including surrounding spaces and a sign with
// no digits.
TEST(StrictInt, AcceptsOnlyTheStrictForm) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when `ok` is true; the 0 in refused rows is filler.
    int64_t value;
    const char* why;
  };
  const Case cases[] = {
      {"64", true, 64, "digits"},
      {"+64", true, 64, "plus sign"},
      {"-64", true, -64, "minus sign"},
      {"0007", true, 7, "leading zeros"},
      {"-0", true, 0, "negative zero"},
      {"9223372036854775807", true, INT64_MAX, "largest"},
      {"-9223372036854775808", true, INT64_MIN, "smallest"},
      {"9223372036854775808", false, 0, "one past the largest"},
      {"-9223372036854775809", false, 0, "one past the smallest"},
      {"99999999999999999999999", false, 0, "far too large"},
      {" 64", false, 0, "leading space"},
      {"64 ", false, 0, "trailing space"},
      {"64px", false, 0, "trailing letters"},
      {"6.4", false, 0, "decimal point"},
      {"", false, 0, "empty"},
      {"-", false, 0, "sign alone"},
      {"+", false, 0, "plus alone"},
      {"+-1", false, 0, "two signs"},
      {"0x10", false, 0, "hexadecimal"},
      {"1e3", false, 0, "exponent"},
      {"\xd9\xa4", false, 0, "non-ASCII digit"},
  };
  for (const Case& c : cases) {
    // The starting value stands in for the caller's own: a refused text must leave it at 12345, so
    // a caller never sees a half-parsed number.
    int64_t value = 12345;
    EXPECT_EQ(parse_strict_int(c.text, &value), c.ok) << c.why;
    EXPECT_EQ(value, c.ok ? c.value : 12345) << c.why;
  }
  // A missing argument must be refused like a malformed one, not dereferenced.
  int64_t value = 0;
  EXPECT_FALSE(parse_strict_int(nullptr, &value));
}

// The arguments are program name, file, width and height. 8192 is kMaxLumaSide and 1 the smallest
// side, so 8193 and 0 are the nearest values outside the range. "+8192" shows that sizes may carry
// a sign.
TEST(LumagrabArgs, SizesWithinBounds) {
  LumagrabArgs args;
  const char* ok[] = {"lumagrab", "clip.mov", "+8192", "1"};
  ASSERT_TRUE(parse_lumagrab_args(4, ok, &args));
  EXPECT_STREQ(args.file, "clip.mov");
  EXPECT_EQ(args.width, 8192);
  EXPECT_EQ(args.height, 1);
  const char* too_wide[] = {"lumagrab", "clip.mov", "8193", "1"};
  EXPECT_FALSE(parse_lumagrab_args(4, too_wide, &args));
  const char* zero[] = {"lumagrab", "clip.mov", "8", "0"};
  EXPECT_FALSE(parse_lumagrab_args(4, zero, &args));
}

// Every finite angle ends as 0, 90, 180 or 270: -90 wraps to 270, 450 drops a full turn to give
// 90, and 89.4 goes to the nearest quarter. NAN and INFINITY have no nearest quarter and count as
// no rotation.
TEST(Rotation, NormalisedToQuarterTurns) {
  struct Case {
    double degrees;
    int expected;
  };
  const Case cases[] = {{0, 0},     {90, 90},   {-90, 270}, {180, 180}, {-180, 180},
                        {270, 270}, {360, 0},   {450, 90},  {89.4, 90}, {-0.0, 0},
                        {NAN, 0},   {INFINITY, 0}};
  for (const Case& c : cases) EXPECT_EQ(normalise_rotation(c.degrees), c.expected) << c.degrees;
}

// Without a matrix tag the height decides: 576 lines give SMPTE170M, 720 give BT709. Without a
// range tag the picture is video range, unless its format is a J format or RGB, which are full
// range. Tags that are present win, except that an RGB matrix is replaced by BT709.
TEST(Colour, DefaultsForUntaggedPictures) {
  struct Case {
    AVColorSpace matrix;
    AVColorRange range;
    AVPixelFormat format;
    int height;
    AVColorSpace expected_matrix;
    AVColorRange expected_range;
    const char* why;
  };
  const Case cases[] = {
      {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, 576,
       AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, "untagged SD"},
      {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, 720, AVCOL_SPC_BT709,
       AVCOL_RANGE_MPEG, "untagged HD"},
      {AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P10LE, 2160,
       AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG, "tags kept"},
      {AVCOL_SPC_BT470BG, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P, 1080, AVCOL_SPC_BT470BG,
       AVCOL_RANGE_JPEG, "J format is full range"},
      {AVCOL_SPC_RGB, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_RGB24, 1080, AVCOL_SPC_BT709,
       AVCOL_RANGE_JPEG, "RGB"},
  };
  for (const Case& c : cases) {
    Colour colour = resolve_colour(c.matrix, c.range, c.format, c.height);
    EXPECT_EQ(colour.matrix, c.expected_matrix) << c.why;
    EXPECT_EQ(colour.range, c.expected_range) << c.why;
  }
}

TEST(DeclaredFileSize, ReadsMatroskaAndRiffHeaders) {
  struct Case {
    std::string head;
    // Size of the whole file in bytes as its header states it, or -1 when the header does not
    // settle it.
    int64_t expected;
    const char* why;
  };
  // A four-byte id, then the size byte 0x84 (a one-byte size with value 4), then four bytes of
  // content: 9 in all. The literal is split because a, b, c and d are hex digits and would
  // otherwise be read as part of the \x84 escape.
  const std::string ebml("\x1a\x45\xdf\xa3\x84" "abcd", 9);
  // A Matroska total is the EBML header, the segment's id and size field, and its content: 9 + 12
  // + 0x1000 = 4117. A size with every value bit set means unknown, 0x40 starts a two-byte size
  // whose second byte is absent, and 0x88 promises 8 bytes where 2 follow. RIFF holds a
  // little-endian 32-bit size that leaves out its own first 8 bytes, so 16 gives 24, and the
  // largest needs 64-bit arithmetic.
  const Case cases[] = {
      {ebml + std::string("\x18\x53\x80\x67\x01\x00\x00\x00\x00\x00\x10\x00", 12), 9 + 12 + 4096,
       "segment with an 8-byte size"},
      {ebml + std::string("\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff", 12), -1,
       "unknown segment size"},
      {ebml + std::string("\x18\x53\x80", 3), -1, "segment id cut off"},
      {ebml + std::string("\x18\x53\x80\x67\x40", 5), -1, "size cut off"},
      {std::string("\x1a\x45\xdf\xa3\x88" "ab", 7), -1, "header longer than the bytes"},
      {std::string("\x1a\x45\xdf\xa3\x00", 5), -1, "invalid size byte"},
      {std::string("RIFF\x10\x00\x00\x00" "AVI ", 12), 24, "RIFF"},
      {std::string("RIFF\xff\xff\xff\xff" "AVI ", 12), 8 + 0xffffffffLL, "largest RIFF"},
      {"RIFF", -1, "RIFF cut off"},
      {std::string("\x00\x00\x00\x18" "ftypmp42", 12), -1, "MP4 says nothing"},
      {"", -1, "empty"},
  };
  for (const Case& c : cases) {
    // The length is passed along because the headers contain zero bytes, which would end a C
    // string early.
    EXPECT_EQ(declared_file_size(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()),
              c.expected)
        << c.why;
  }
}

TEST(LumaTable, VideoToFullRange) {
  LumaTable table = video_to_full_table();
  // Levels outside 16..235 are clamped, so footroom becomes plain black and headroom plain white.
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(table[i], 0) << i;
  for (int i = 235; i <= 255; ++i) EXPECT_EQ(table[i], 255) << i;
  // Worked from (i - 16) * 255 / 219: 20 gives 4.66, so 5; 200 gives 214.25, so 214; 234 gives
  // 253.84, so 254.
  const int pairs[][2] = {{17, 1}, {20, 5}, {50, 40}, {100, 98}, {128, 130}, {200, 214}, {234, 254}};
  for (const auto& pair : pairs) EXPECT_EQ(table[pair[0]], pair[1]) << pair[0];
  LumaTable full = full_to_full_table();
  EXPECT_EQ(full[0], 0);
  EXPECT_EQ(full[255], 255);
  // The full-range table cannot be an exact identity, because 256 values pass through the 220
  // levels of video range. For example 3 and 4 both become 19 and come back as 3. An error of one
  // level is the most allowed.
  for (int i = 0; i < 256; ++i) EXPECT_LE(std::abs(full[i] - i), 1) << i;
}

// A picture of one format with every luma sample at `level` (in the format's
// own depth), chroma neutral, rows padded beyond the width.
FramePtr flat_picture(AVPixelFormat format, int width, int height, int level,
                      AVColorRange range) {
  FramePtr frame = make_frame();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->color_range = range;
  // The format and size must be set before this call, which derives the planes and strides from
  // them. EXPECT is used because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns a frame.
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 64), 0);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  for (int plane = 0; plane < 4 && frame->data[plane] != nullptr; ++plane) {
    // Chroma rows are rounded up: a height of 23 halved is -((-23) >> 1) = 12, where 23 >> 1 would
    // give 11 and leave the last chroma row unfilled.
    int rows = plane == 0 || (desc->flags & AV_PIX_FMT_FLAG_PAL) ? height
                                                                  : -((-height) >> desc->log2_chroma_h);
    // The second plane of a palette format is the palette itself, not picture rows, so it is
    // written once.
    if (desc->flags & AV_PIX_FMT_FLAG_PAL && plane == 1) rows = 1;
    for (int y = 0; y < rows; ++y) {
      uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
      if (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) {
        if (plane == 0 && !(desc->flags & AV_PIX_FMT_FLAG_PAL)) {
          // Equal bytes in every channel make a grey, whatever the channel order.
          memset(row, level, frame->linesize[0]);
        } else if (plane == 0) {
          memset(row, 0, frame->linesize[0]);  // every pixel uses palette entry 0
        } else {
          // A palette entry is a native-endian 32-bit word with alpha on top, so level 60 becomes
          // 0xff3c3c3c, an opaque grey. Entry 0 is enough, since every index is 0.
          uint32_t grey = 0xff000000u | level << 16 | level << 8 | level;
          memcpy(row, &grey, 4);
        }
      } else if (desc->comp[0].depth > 8) {
        // `level` is given as stored (P010 samples already shifted).
        int value = plane == 0 ? level : 1 << (desc->comp[0].depth + desc->comp[0].shift - 1);
        // Neutral chroma is the middle of the stored range, 512 for 10-bit samples and 32768 for
        // P010. Both bytes are placed by hand so that the result follows the format's byte order,
        // not the host's: 3760 is stored as 0e b0 in a big-endian format.
        const bool big_endian = (desc->flags & AV_PIX_FMT_FLAG_BE) != 0;
        for (int x = 0; x < frame->linesize[plane] / 2; ++x) {
          row[2 * x + (big_endian ? 0 : 1)] = static_cast<uint8_t>(value >> 8);
          row[2 * x + (big_endian ? 1 : 0)] = static_cast<uint8_t>(value & 0xff);
        }
      } else {
        // Packed YUV has only plane 0, where chroma bytes sit between the luma bytes and also
        // receive `level`. Its chroma is therefore neutral only at level 128, the one its case
        // uses.
        memset(row, plane == 0 ? level : 128, frame->linesize[plane]);
      }
    }
  }
  return frame;
}

TEST(LumaRenderer, EverySourceMeansTheSame) {
  struct Case {
    AVPixelFormat format;
    AVColorRange range;
    int level;     // stored luma, or the RGB grey
    int expected;  // full-range output
    LumaPath path;
    const char* why;
  };
  // Deeper levels are 8-bit levels scaled up: 940 / 4 and 3760 / 16 are both 235, which expands to
  // 255. The same stored value differs by range: 10-bit 512 is level 128, giving 130 from video
  // range and 128 from full range.
  const Case cases[] = {
      {AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, 16, 0, LumaPath::kVideoPlane, "black"},
      {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 128, 130, LumaPath::kVideoPlane, "mid grey"},
      {AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, 235, 255, LumaPath::kVideoPlane, "white"},
      {AV_PIX_FMT_NV12, AVCOL_RANGE_UNSPECIFIED, 128, 130, LumaPath::kVideoPlane, "NV12"},
      {AV_PIX_FMT_YUV444P, AVCOL_RANGE_MPEG, 5, 0, LumaPath::kVideoPlane, "below black"},
      {AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_UNSPECIFIED, 128, 128, LumaPath::kFullPlane, "J format"},
      {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 255, 255, LumaPath::kFullPlane, "tagged full"},
      {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 0, 0, LumaPath::kFullPlane, "tagged full black"},
      {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, 512, 130, LumaPath::kVideoPlane, "10-bit"},
      {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, 940, 255, LumaPath::kVideoPlane, "10-bit white"},
      {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, 0, 0, LumaPath::kFullPlane, "10-bit full black"},
      {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, 512, 128, LumaPath::kFullPlane, "10-bit full grey"},
      {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, 64, 16, LumaPath::kFullPlane, "10-bit full dark"},
      {AV_PIX_FMT_P010LE, AVCOL_RANGE_MPEG, 512 << 6, 130, LumaPath::kVideoPlane, "P010"},
      {AV_PIX_FMT_YUV422P12BE, AVCOL_RANGE_MPEG, 3760, 255, LumaPath::kVideoPlane, "12-bit BE"},
      {AV_PIX_FMT_YUYV422, AVCOL_RANGE_MPEG, 128, 130, LumaPath::kConvert, "packed YUV"},
      {AV_PIX_FMT_RGB24, AVCOL_RANGE_UNSPECIFIED, 200, 200, LumaPath::kConvert, "RGB grey"},
      {AV_PIX_FMT_PAL8, AVCOL_RANGE_UNSPECIFIED, 60, 60, LumaPath::kConvert, "palette grey"},
      {AV_PIX_FMT_GRAY8, AVCOL_RANGE_MPEG, 235, 255, LumaPath::kVideoPlane, "grey video"},
  };
  for (const Case& c : cases) {
    // Odd sizes and padded rows: the plane must be read with its stride.
    FramePtr frame = flat_picture(c.format, 37, 23, c.level, c.range);
    const ColourTags track;  // untagged
    const Colour colour = frame_colour(*frame, track);
    // The colour is resolved by the same call that render makes, so this is the path render takes
    // for this frame.
    EXPECT_EQ(luma_path(c.format, colour), c.path) << c.why;
    LumaRenderer renderer;
    ASSERT_TRUE(renderer.init(11, 7));
    // The fill of 77 is more than two levels from every expected value, so a pixel that render
    // leaves unwritten fails the check below.
    std::vector<uint8_t> output(11 * 7, 77);
    EXPECT_TRUE(renderer.render(*frame, track, output.data())) << c.why;
    // Deeper sources are dithered on the way to 8 bits, full-range ones go
    // through video range, and the table stretches a step of one by up to
    // two: within a level on average.
    int worst = 0;
    double total = 0;
    for (uint8_t value : output) {
      worst = std::max(worst, std::abs(value - c.expected));
      // The sum keeps the sign, so scattered errors cancel and a steady shift remains. A picture
      // that is 2 off everywhere passes the limit on `worst` but fails the one on the average.
      total += value - c.expected;
    }
    EXPECT_LE(worst, 2) << c.why;
    EXPECT_LE(std::abs(total / static_cast<double>(output.size())), 1.0) << c.why;
  }
}

// The whole picture is squeezed into w x h: a left half black and a right
// half white stays half and half at any width, also at an equal size.
TEST(LumaRenderer, ResamplesTheWholePlane) {
  // All widths are even, so the edge at source column 40 falls between two output pixels and none
  // mixes black with white. At width 40 each pixel covers two source columns, and at 80 the width
  // is unchanged.
  for (int out_width : {2, 8, 40, 80}) {
    FramePtr frame = flat_picture(AV_PIX_FMT_YUV420P, 80, 20, 16, AVCOL_RANGE_MPEG);
    for (int y = 0; y < 20; ++y) memset(frame->data[0] + y * frame->linesize[0] + 40, 235, 40);
    const ColourTags track;  // untagged
    LumaRenderer renderer;
    ASSERT_TRUE(renderer.init(out_width, 2));
    std::vector<uint8_t> output(out_width * 2);
    ASSERT_TRUE(renderer.render(*frame, track, output.data()));
    for (int y = 0; y < 2; ++y) {
      // The outer columns and the two beside the edge are checked: at width 8 these are 0 and 3
      // for black, 4 and 7 for white. A plane that was cropped or shifted would move the edge.
      EXPECT_EQ(output[y * out_width], 0) << out_width;
      EXPECT_EQ(output[y * out_width + out_width / 2 - 1], 0) << out_width;
      EXPECT_EQ(output[y * out_width + out_width / 2], 255) << out_width;
      EXPECT_EQ(output[y * out_width + out_width - 1], 255) << out_width;
    }
  }
}

// libswscale's vector code may store past the end of a row, out of sanitizers' sight:
// narrow planes, 8-bit and deeper, packed tight against an inaccessible page on both
// ends must come out as they do with room to spare.
TEST(PlaneScaler, NarrowPlanesStayInsideTheirMemory) {
  struct Source {
    AVPixelFormat format;
    int bytes;  // per sample
    int width, height;
  };
  const Source sources[] = {{AV_PIX_FMT_GRAY8, 1, 640, 360},
                            {AV_PIX_FMT_GRAY8, 1, 1920, 1080},
                            {AV_PIX_FMT_GRAY10LE, 2, 640, 360}};
  tavro::testsupport::GuardReport report("lumagrab_media_test");
  // One scaler serves every source and size, so it must also follow each change of format and
  // dimensions.
  PlaneScaler scaler;
  for (const Source& source : sources) {
    const int stride = source.width * source.bytes;
    // The stride is exactly the row's bytes, so the buffer has no padding that could hide a read
    // past its end.
    tavro::testsupport::GuardedBuffer src(static_cast<size_t>(stride) * source.height);
    ASSERT_NE(src.data(), nullptr);
    for (size_t i = 0; i < src.size(); ++i) {
      // 10-bit samples stay below 1024: the high byte of each is 0 to 3.
      src.data()[i] = static_cast<uint8_t>(source.bytes == 2 && i % 2 == 1 ? i % 4 : i * 7);
    }
    const PlaneView from{src.data(), source.width, source.height, stride, source.format};
    // For a 360-line source these are 1, 2, 89, 90 and 180 rows, which covers extreme shrinking
    // and both sides of a 4:1 ratio.
    for (int height : {1, 2, source.height / 4 - 1, source.height / 4, source.height / 2}) {
      for (int width = 1; width <= 16; ++width) {
        const std::string label = std::to_string(source.width) + "x" +
                                  std::to_string(source.height) + "/" +
                                  std::to_string(source.bytes) + " -> " + std::to_string(width) +
                                  "x" + std::to_string(height);
        SCOPED_TRACE(label);
        report.label(label.c_str());
        // Rows follow each other without a gap and the last one ends with the buffer, so a wide
        // store on a narrow row has no spare bytes to land in.
        tavro::testsupport::GuardedBuffer dst(static_cast<size_t>(width) * height);
        ASSERT_NE(dst.data(), nullptr);
        ASSERT_TRUE(scaler.scale(from, {dst.data(), width, height, width}));
        // The reference gets 64 spare bytes per row, the same margin LumaRenderer::init leaves.
        const int roomy = width + 64;
        std::vector<uint8_t> reference(static_cast<size_t>(roomy) * height + 64);
        ASSERT_TRUE(scaler.scale(from, {reference.data(), width, height, roomy}));
        for (int y = 0; y < height; ++y) {
          // The strides differ, so rows are compared one by one, and only their first `width`
          // bytes, because the spare bytes of the reference may hold anything.
          ASSERT_EQ(0, std::memcmp(dst.data() + static_cast<size_t>(width) * y,
                                   reference.data() + static_cast<size_t>(roomy) * y, width))
              << "row " << y;
        }
      }
    }
  }
}

// A 10-bit picture shrunk 4:1 keeps the fraction of each block's average
// until the last rounding: no bias (dropping the low bits gives about -0.4
// of a full-range level) and every pixel within a level of the exact value.
TEST(LumaRenderer, DeeperLumaIsRoundedNotCut) {
  for (AVPixelFormat format : {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_P010LE}) {
    // P010 keeps its ten bits at the top of the 16-bit word, so samples are shifted up by 6 there
    // and stored as they are in the other format.
    const int shift = format == AV_PIX_FMT_P010LE ? 6 : 0;
    FramePtr frame = flat_picture(format, 64, 64, 512 << shift, AVCOL_RANGE_MPEG);
    // A fixed seed gives the same samples on every run and for both formats, so a failure can be
    // repeated.
    uint32_t seed = 12345;
    std::vector<int> samples(64 * 64);
    for (int y = 0; y < 64; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(frame->data[0] + y * frame->linesize[0]);
      for (int x = 0; x < 64; ++x) {
        seed = seed * 1664525u + 1013904223u;
        // Samples run from 80 to 919, or 20 to 229.75 on the 8-bit scale. That stays clear of the
        // table's clamped ends, which would distort the measured bias.
        samples[y * 64 + x] = 80 + static_cast<int>((seed >> 8) % 840);  // within 16 .. 235
        row[x] = static_cast<uint16_t>(samples[y * 64 + x] << shift);
      }
    }
    LumaRenderer renderer;
    ASSERT_TRUE(renderer.init(16, 16));
    std::vector<uint8_t> output(16 * 16);
    ASSERT_TRUE(renderer.render(*frame, ColourTags{}, output.data()));
    double bias = 0;
    double worst = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        double sum = 0;
        for (int dy = 0; dy < 4; ++dy) {
          for (int dx = 0; dx < 4; ++dx) sum += samples[(4 * y + dy) * 64 + 4 * x + dx];
        }
        // The block's mean is brought from 10 to 8 bits and expanded without rounding. A mean of
        // 512 gives 128, then 130.41, so an output of 130 counts as an error of -0.41.
        const double exact = (sum / 16 / 4 - 16) * 255 / 219;
        const double error = output[y * 16 + x] - exact;
        // Divided by the 16 * 16 output pixels, so the sum ends as the mean error.
        bias += error / 256;
        worst = std::max(worst, std::abs(error));
      }
    }
    EXPECT_LT(std::abs(bias), 0.15) << av_get_pix_fmt_name(format);
    // Two roundings add up: half an 8-bit level stretched by 255 / 219 is 0.58, and the table's
    // own rounding adds up to 0.5, or 1.08 in all.
    EXPECT_LE(worst, 1.1) << av_get_pix_fmt_name(format);
  }
}

// The range check comes first in init, so a refused size allocates nothing.
TEST(LumaRenderer, RefusesSizesOutOfRange) {
  LumaRenderer renderer;
  EXPECT_FALSE(renderer.init(0, 10));
  // kMaxLumaSide is 64-bit while init takes int, hence the cast; 8193 is the first width too
  // large.
  EXPECT_FALSE(renderer.init(10, static_cast<int>(kMaxLumaSide) + 1));
}

}  // namespace
}  // namespace sysmedia
