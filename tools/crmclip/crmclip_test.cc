/*
 * Builds metadata boxes, sample entries, pictures and whole clips, then reads the raw bytes back
 * with small parsers of its own instead of relying on Box to interpret them. The clip tests start
 * from one small set of options, change a setting or two, and find each frame through the offsets
 * and sizes that ClipSummary reports. Pixel checks decode a frame's JPEG and compare it with
 * freshly drawn pictures, which works because drawing depends only on size and number. Option and
 * command-line rules are tested as tables of cases, each expected to fail with a message.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "box.h"
#include "cli_args.h"
#include "clip.h"
#include "picture.h"
#include "tools/testsupport/temp_dir.h"

namespace crmclip {
namespace {

// The casts come before the shifts because a byte promotes to signed int, and 0x80 or more shifted
// left by 24 would not fit one.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Reads the ASCII tags of a TIFF structure's first IFD, either byte order, the
// way the stand-in SDK is expected to.
std::map<uint16_t, std::string> read_tiff_ascii(const uint8_t* t, size_t size) {
  std::map<uint16_t, std::string> tags;
  // The first byte alone picks the byte order, 'M' for big-endian and 'I' for little-endian; both
  // readers below follow it.
  bool big = t[0] == 'M';
  auto u16 = [&](size_t o) { return big ? uint16_t(t[o] << 8 | t[o + 1]) : uint16_t(t[o + 1] << 8 | t[o]); };
  auto u32 = [&](size_t o) {
    return big ? uint32_t(u16(o)) << 16 | u16(o + 2) : uint32_t(u16(o + 2)) << 16 | u16(o);
  };
  // The checks here are EXPECT and not ASSERT because gtest's ASSERT macros return without a
  // value, which a function returning a map cannot do. Parsing therefore carries on after a
  // mismatch.
  EXPECT_EQ(u16(2), 42);
  size_t ifd = u32(4);
  uint16_t count = u16(ifd);
  // An IFD is a 2-byte count, 12 bytes per entry and a 4-byte link to the next IFD, so with two
  // entries the link sits at ifd + 26.
  EXPECT_EQ(u32(ifd + 2 + 12 * count), 0u);  // no next IFD
  uint16_t previous = 0;
  for (uint16_t i = 0; i < count; ++i) {
    size_t e = ifd + 2 + 12 * i;
    uint16_t tag = u16(e);
    EXPECT_GT(tag, previous);  // sorted
    previous = tag;
    EXPECT_EQ(u16(e + 2), 2);  // ASCII
    uint32_t n = u32(e + 4);
    // The length n includes the NUL. Up to four bytes are stored in the entry's own value field;
    // longer text is stored elsewhere and the field holds its offset from the start of the TIFF
    // structure. "1.0" has n = 4 and is inline, while a nine-letter name has n = 10 and is not.
    size_t at = n <= 4 ? e + 8 : u32(e + 8);
    EXPECT_LE(at + n, size);
    EXPECT_EQ(t[at + n - 1], 0);  // NUL-terminated
    // Dropping the NUL turns a stored empty text, n = 1, into an empty string, so it stays
    // distinct from a tag that is absent.
    tags[tag] = std::string(reinterpret_cast<const char*>(t + at), n - 1);
  }
  return tags;
}

// Child boxes of the Canon metadata box by type.
std::map<std::string, Bytes> canon_children(const Bytes& box) {
  std::map<std::string, Bytes> children;
  EXPECT_EQ(be32(box.data()), box.size());
  EXPECT_EQ(std::memcmp(box.data() + 4, "uuid", 4), 0);
  EXPECT_EQ(std::memcmp(box.data() + 8, kCanonMetadataUuid, 16), 0);
  // Children start at 24: 4 bytes of size, 4 of type and 16 of UUID. Each child's size includes
  // its own 8-byte header, which is left out of the stored bytes, so offsets inside a child count
  // from the start of its TIFF structure.
  for (size_t o = 24; o < box.size();) {
    uint32_t size = be32(box.data() + o);
    children[std::string(reinterpret_cast<const char*>(box.data() + o + 4), 4)] =
        Bytes(box.begin() + std::ptrdiff_t(o + 8), box.begin() + std::ptrdiff_t(o + size));
    o += size;
  }
  return children;
}

// An empty serial must still produce its tag, with empty text, while the reset lens must produce
// none. The date is not set here, so the expected one is the default from ClipTexts.
TEST(CanonMetadataBox, HoldsEachTextInItsTagInEitherByteOrder) {
  for (bool big : {false, true}) {
    ClipTexts texts;
    texts.camera = "EOS \"C70\"";
    texts.firmware = "1.0";  // 4 bytes with its NUL: inline
    texts.serial = "";
    texts.lens.reset();
    auto children = canon_children(canon_metadata_box(texts, big).encode());
    ASSERT_EQ(children.size(), 3u);
    for (auto& [type, tiff] : children) EXPECT_EQ(tiff[0], big ? 'M' : 'I') << type;
    auto cmt1 = read_tiff_ascii(children["CMT1"].data(), children["CMT1"].size());
    auto cmt2 = read_tiff_ascii(children["CMT2"].data(), children["CMT2"].size());
    auto cmt3 = read_tiff_ascii(children["CMT3"].data(), children["CMT3"].size());
    EXPECT_EQ(cmt1, (std::map<uint16_t, std::string>{{0x0110, "EOS \"C70\""}}));
    EXPECT_EQ(cmt2, (std::map<uint16_t, std::string>{{0x9003, "2024:05:17 14:03:09"}, {0xa431, ""}}));
    EXPECT_EQ(cmt3, (std::map<uint16_t, std::string>{{0x0007, "1.0"}}));
  }
}

// Offsets count from the start of the box, header included: 8 bytes of header and 6 reserved bytes
// put data_reference_index at 14. Width and height are 16-bit fields, which is why ClipOptions
// stops at 65535.
TEST(SampleEntries, CrawIsAVisualSampleEntryWithItsSize) {
  Bytes e = craw_entry(4096, 2160);
  ASSERT_EQ(e.size(), 86u);
  EXPECT_EQ(be32(e.data()), 86u);
  EXPECT_EQ(std::memcmp(e.data() + 4, "CRAW", 4), 0);
  EXPECT_EQ(be16(e.data() + 14), 1);  // data_reference_index
  EXPECT_EQ(be16(e.data() + 32), 4096);
  EXPECT_EQ(be16(e.data() + 34), 2160);
  EXPECT_EQ(be16(e.data() + 48), 1);  // frame_count
  EXPECT_EQ(be16(e.data() + 82), 0x18);
  EXPECT_EQ(be16(e.data() + 84), 0xffff);
}

TEST(Boxes, SizeOverrideAndFind) {
  Box moov = make_box("moov", {}, {make_box("trak", {}, {make_box("mdia", Bytes(3, 1))})});
  ASSERT_NE(moov.find("trak/mdia"), nullptr);
  EXPECT_EQ(moov.find("trak/minf"), nullptr);
  // The override must change only the size written for this box. Its parents still count the real
  // bytes: 8 + 8 + 8 + 3 = 27, with mdia's size at 16, after the moov and trak headers.
  moov.find("trak/mdia")->size_field = 99;
  Bytes b = moov.encode();
  ASSERT_EQ(b.size(), 27u);
  EXPECT_EQ(be32(b.data()), 27u);
  EXPECT_EQ(be32(b.data() + 16), 99u);
  EXPECT_EQ(std::memcmp(b.data() + 20, "mdia", 4), 0);
}

// Decodes a JPEG to RGB; false when turbojpeg refuses it.
bool decode(const uint8_t* jpeg, size_t size, RgbPicture* out) {
  tjhandle h = tjInitDecompress();
  int w = 0, hgt = 0, samp = 0, cs = 0;
  // The header is read first because the output buffer has to be sized before decompression. A
  // failure in either step falls through to tjDestroy, so the handle is released on both paths.
  bool ok = tjDecompressHeader3(h, jpeg, size, &w, &hgt, &samp, &cs) == 0;
  if (ok) {
    out->width = w;
    out->height = hgt;
    out->rgb.resize(size_t(w) * size_t(hgt) * 3);
    ok = tjDecompress2(h, jpeg, size, out->rgb.data(), w, 0, hgt, TJPF_RGB, 0) == 0;
  }
  tjDestroy(h);
  return ok;
}

// Averages over color bytes, not pixels, giving 0 for equal pictures and at most 255. The loop is
// bounded by a alone, so a must not be empty and b must be at least as large; the caller asserts
// the decoded size first.
double mean_abs_diff(const RgbPicture& a, const RgbPicture& b) {
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
  return sum / double(a.rgb.size());
}

class ClipWriterTest : public testing::Test {
 protected:
  // Small pictures keep encoding and decoding quick, yet at 96x64 the digits are still 32 pixels
  // tall, enough to tell neighbouring numbers apart after JPEG loss.
  static ClipOptions options() {
    ClipOptions o;
    o.frames = 12;
    o.width = 96;
    o.height = 64;
    o.quality = 90;
    return o;
  }
};

TEST_F(ClipWriterTest, FramesCarryTheirHeaderAndShowTheirNumber) {
  ClipOptions o = options();
  o.bad_frames = {7};
  Bytes clip;
  ClipSummary s;
  std::string error;
  ASSERT_TRUE(build_clip(o, &clip, &error, &s)) << error;
  ASSERT_EQ(s.file_size, clip.size());
  for (uint32_t f = 0; f < o.frames; ++f) {
    SCOPED_TRACE(f);
    // A video sample is a 16-byte header followed by the JPEG: 8 bytes of marker, the frame number
    // at 8 and the JPEG length at 12. The size in the summary covers both parts, hence the + 16
    // below.
    const uint8_t* sample = clip.data() + s.video_offsets[f];
    ASSERT_EQ(std::memcmp(sample, "TVCRMJ01", 8), 0);
    EXPECT_EQ(be32(sample + 8), f);
    uint32_t jpeg_size = be32(sample + 12);
    ASSERT_EQ(jpeg_size + 16, s.video_sizes[f]);
    EXPECT_EQ(Bytes(clip.data() + s.meta_offsets[f], clip.data() + s.meta_offsets[f] + 16), timed_meta_sample(f));
    RgbPicture picture;
    // Frame 7 has already passed the header checks above, so this shows that only its JPEG bytes
    // are damaged and that the frames around it still decode.
    if (f == 7) {
      EXPECT_FALSE(decode(sample + 16, jpeg_size, &picture));
      continue;
    }
    ASSERT_TRUE(decode(sample + 16, jpeg_size, &picture));
    ASSERT_EQ(picture.width, o.width);
    ASSERT_EQ(picture.height, o.height);
    // Closer to its own number's picture than to its neighbours'.
    double own = mean_abs_diff(picture, frame_picture(o.width, o.height, f));
    EXPECT_LT(own, mean_abs_diff(picture, frame_picture(o.width, o.height, f + 1)));
    // Frame 0 has no lower neighbour, and f - 1 would wrap to 4294967295. The last frame needs no
    // such guard, since number 12 can be drawn even though the clip ends at 11.
    if (f > 0) {
      EXPECT_LT(own, mean_abs_diff(picture, frame_picture(o.width, o.height, f - 1)));
    }
  }
}

TEST_F(ClipWriterTest, PatternIsNotFlat) {
  RgbPicture p = background_picture(64, 64);
  // Neighbouring pixels differ in many places (fine detail), and the corners
  // differ strongly (gradient).
  int changes = 0;
  // i + 2 is this pixel's blue and i - 1 the previous pixel's. The checker alone changes blue at x
  // = 2, 4, ... 62, which is 31 times a row or 1984 in all, well above the limit of 1024.
  for (size_t i = 3; i < p.rgb.size(); i += 3) changes += p.rgb[i + 2] != p.rgb[i - 1];
  EXPECT_GT(changes, 64 * 64 / 4);
  // Red runs from 0 in the first column to 255 in the last. The last pixel, (63, 63), is off the
  // dark grid and keeps its full 255.
  EXPECT_GT(std::abs(int(p.rgb[0]) - int(p.rgb[(64 * 64 - 1) * 3])), 200);
}

// With several workers, frames can finish out of order, and that must not show in the output.
// Forty frames at three per chunk leave a last chunk of one, so the partial-chunk path is compared
// too.
TEST_F(ClipWriterTest, ParallelEncodingWritesTheSameBytes) {
  ClipOptions o = options();
  o.frames = 40;
  o.samples_per_chunk = 3;
  Bytes one, many;
  std::string error;
  o.threads = 1;
  ASSERT_TRUE(build_clip(o, &one, &error)) << error;
  o.threads = 6;
  ASSERT_TRUE(build_clip(o, &many, &error)) << error;
  EXPECT_EQ(one, many);
}

TEST_F(ClipWriterTest, FileAndMemoryAgree) {
  ClipOptions o = options();
  // The cut must apply to both outputs alike, and file_size must report the length after it.
  o.truncate = 5;
  Bytes memory;
  std::string error;
  ASSERT_TRUE(build_clip(o, &memory, &error)) << error;
  tavro::testsupport::TempDir dir("crmclip_test");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "clip.crm";
  ClipSummary s;
  ASSERT_TRUE(write_clip(path, o, &error, &s)) << error;
  const std::string text = tavro::testsupport::read_file(path);
  const Bytes file(text.begin(), text.end());
  EXPECT_EQ(file, memory);
  EXPECT_EQ(s.file_size, memory.size());
}

TEST_F(ClipWriterTest, TopLevelLayouts) {
  struct Case {
    const char* name;
    void (*shape)(ClipOptions&);
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"default", [](ClipOptions&) {}, {"ftyp", "moov", "mdat"}},
      {"no ftyp", [](ClipOptions& o) { o.ftyp = false; }, {"moov", "mdat"}},
      {"moov last", [](ClipOptions& o) { o.moov_after_mdat = true; }, {"ftyp", "mdat", "moov"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipOptions o = options();
    o.frames = 2;
    c.shape(o);
    Bytes clip;
    std::string error;
    ASSERT_TRUE(build_clip(o, &clip, &error)) << error;
    std::vector<std::string> types;
    // Steps from box to box by the 32-bit size, which ends exactly at the clip's end because
    // nothing is truncated and two tiny frames need no 64-bit size.
    for (size_t at = 0; at < clip.size(); at += be32(clip.data() + at)) {
      types.emplace_back(reinterpret_cast<const char*>(clip.data() + at + 4), 4);
    }
    EXPECT_EQ(types, c.types);
  }
}

TEST_F(ClipWriterTest, EditsThatChangeTheMovieBoxTwiceDifferentlyAreRefused) {
  ClipOptions o = options();
  o.frames = 1;
  int calls = 0;
  // Each call adds a larger box, one payload byte and then two, so the movie box differs in length
  // between calls. Sample offsets worked out from one length would be wrong for the other when
  // moov comes first.
  o.edit_moov = [&](Box& moov) { moov.add(make_box("free", Bytes(size_t(++calls), 0))); };
  Bytes clip;
  std::string error;
  EXPECT_FALSE(build_clip(o, &clip, &error));
  EXPECT_NE(error.find("edit_moov"), std::string::npos);
}

TEST(ClipOptionsTest, RefusesWhatCannotBeWritten) {
  struct Case {
    const char* why;
    void (*shape)(ClipOptions&);
  };
  // Each case breaks one rule in otherwise default options. 10000 by 10000 is within the per-side
  // limit, so it tests the separate limit on total pixels, and bad frame 24 is one past the last
  // of the default frames, 0 to 23.
  const Case cases[] = {
      {"zero width", [](ClipOptions& o) { o.width = 0; }},
      {"beyond 16-bit height", [](ClipOptions& o) { o.height = 65536; }},
      {"too many pixels", [](ClipOptions& o) { o.width = o.height = 10000; }},
      {"quality 0", [](ClipOptions& o) { o.quality = 0; }},
      {"three-letter brand", [](ClipOptions& o) { o.brand = "crx"; }},
      {"no samples per chunk", [](ClipOptions& o) { o.samples_per_chunk = 0; }},
      {"bad frame past the end", [](ClipOptions& o) { o.bad_frames = {24}; }},
  };
  for (const Case& c : cases) {
    ClipOptions o;
    c.shape(o);
    std::string error;
    EXPECT_FALSE(validate(o, &error)) << c.why;
    EXPECT_FALSE(error.empty()) << c.why;
  }
}

// The argument array has no null pointer after its last entry, so the parser must rely on the
// count. A repeated --bad-frame adds to the set instead of replacing it, and the odd frame counts
// show that --meta-frames is kept apart from --frames.
TEST(CliArgsTest, ParsesOptions) {
  const char* argv[] = {"crmclip-write", "--frames", "48", "--size", "1920x1080", "--camera", "EOS \"C70\"",
                        "--no-lens", "--bad-frame", "7", "--bad-frame", "9", "--subsampling", "444", "--stco",
                        "--meta-frames", "47", "--truncate", "20", "out.crm"};
  CliArgs args;
  std::string error;
  ASSERT_TRUE(parse_cli_args(int(std::size(argv)), argv, &args, &error)) << error;
  EXPECT_EQ(args.path, "out.crm");
  EXPECT_EQ(args.clip.frames, 48u);
  EXPECT_EQ(args.clip.width, 1920);
  EXPECT_EQ(args.clip.height, 1080);
  EXPECT_EQ(args.clip.texts.camera, "EOS \"C70\"");
  EXPECT_FALSE(args.clip.texts.lens.has_value());
  EXPECT_EQ(args.clip.bad_frames, (std::set<uint32_t>{7, 9}));
  EXPECT_EQ(args.clip.subsampling, Subsampling::k444);
  EXPECT_TRUE(args.clip.stco);
  EXPECT_EQ(args.clip.meta_frames, 47u);
  EXPECT_EQ(args.clip.truncate, 20u);
}

TEST(CliArgsTest, RefusesBadArguments) {
  // "0x10" splits into width 0 and height 10, so it is refused for its zero width and not read as
  // a hexadecimal number. The last value checks depend on defaults, such as 24 frames when
  // --frames is not given.
  const std::vector<std::vector<const char*>> cases = {
      {"crmclip-write"},                                  // no output
      {"crmclip-write", "a.crm", "b.crm"},                // two outputs
      {"crmclip-write", "--frames", "-1", "a.crm"},       // sign
      {"crmclip-write", "--frames", "12x", "a.crm"},      // trailing junk
      {"crmclip-write", "--frames"},                      // missing value
      {"crmclip-write", "--size", "1920", "a.crm"},       // no height
      {"crmclip-write", "--size", "0x10", "a.crm"},       // zero width
      {"crmclip-write", "--quality", "101", "a.crm"},     // out of range
      {"crmclip-write", "--subsampling", "411", "a.crm"}, // unknown
      {"crmclip-write", "--brand", "crx", "a.crm"},       // three characters
      {"crmclip-write", "--bad-frame", "24", "a.crm"},    // past the 24 frames
      {"crmclip-write", "--frobnicate", "a.crm"},         // unknown option
  };
  for (const auto& argv : cases) {
    CliArgs args;
    std::string error;
    EXPECT_FALSE(parse_cli_args(int(argv.size()), argv.data(), &args, &error)) << argv.back();
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace crmclip
