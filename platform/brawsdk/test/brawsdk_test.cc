// The stand-in Blackmagic RAW SDK: strings, the clip reader, the dispatch layer, and
// the SDK's objects as a program sees them through the dispatch layer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BlackmagicRawAPI.h"
#include "clip.h"
#include "clip_file.h"
#include "picture.h"
#include "session.h"
#include "tools/testsupport/guard_page.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using brawsdk_test::Collector;
using brawsdk_test::Env;
using brawsdk_test::Opened;
using brawsdk_test::Ref;
using brawsdk_test::Result;
using brawsdk_test::Text;
using brawsdk_test::text_of;
using tavro::testsupport::TempDir;

// A small clip with sound and metadata of every type, written to `path`.
brawclip::ClipOptions small_clip() {
  // Tests start from these options and change only what they are about. The sound is 1000 sample
  // frames of 2 channels at 16 bits, 4 bytes each, so 4000 bytes in total. Metadata stays at the
  // writer's defaults.
  brawclip::ClipOptions o;
  o.width = 64;
  o.height = 36;
  o.frames = 8;
  o.fps = 25;
  o.sound = {true, 2, 16, 48000, 1000};
  return o;
}

std::string write(const TempDir& dir, const std::string& name, const brawclip::ClipOptions& o,
                  brawclip::ClipSummary* summary = nullptr) {
  // A failed write is recorded without stopping the test, since a function that returns a value
  // cannot use ASSERT. The path comes back either way, and `summary`, when given, receives the
  // offsets and sizes the writer used.
  const std::string path = dir / name;
  std::string error;
  EXPECT_TRUE(brawclip::write_clip(path, o, &error, summary)) << error;
  return path;
}

// ---- strings ----

TEST(BrawStrings, MeasureAndConvertUtf8) {
  // The units are UTF-16, not bytes or characters. The last text is 9 bytes long: a 4-byte
  // sequence that counts 2, then a space and four letters, 7 in all. Its size bound is 7 * 3 = 21,
  // well above the 9 bytes needed.
  struct Case {
    const char* text;
    CFIndex utf16_units;
  } cases[] = {{"", 0}, {"01:00:00:00", 11}, {"caf\xC3\xA9", 4}, {"\xE2\x82\xAC", 1},
               {"\xF0\x9F\x8E\xA5 clip", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Text s(c.text);
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(CFStringGetLength(s.get()), c.utf16_units);
    // The size bound must hold every conversion, however the units are made up.
    const CFIndex max = CFStringGetMaximumSizeForEncoding(c.utf16_units, kCFStringEncodingUTF8);
    ASSERT_GE(max, static_cast<CFIndex>(std::strlen(c.text)));
    // Filled with 'x' so that the comparison below passes only if the call writes the terminator
    // itself.
    std::vector<char> buffer(size_t(max) + 1, 'x');
    ASSERT_TRUE(CFStringGetCString(s.get(), buffer.data(), max + 1, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer.data(), c.text);
  }
}

TEST(BrawStrings, KeepMalformedBytesAndRefuseShortBuffers) {
  // Bytes outside well-formed UTF-8 (a Latin-1 file name, say) are kept, one unit each.
  struct Bad {
    // Each byte that starts no well-formed sequence counts as one unit. ED A0 80 would encode a
    // surrogate and counts 3; "ab" with a sequence cut after two bytes counts 2 + 2 = 4; the
    // Latin-1 name counts 3 + 1 + 5 = 9.
    const char* text;
    CFIndex units;
  } bad[] = {{"\xFF", 1}, {"\xC0\xAF", 2}, {"\xED\xA0\x80", 3}, {"ab\xE2\x82", 4},
             {"caf\xE9.braw", 9}};
  for (const Bad& b : bad) {
    Text s(b.text);
    ASSERT_NE(s.get(), nullptr) << b.text;
    EXPECT_EQ(CFStringGetLength(s.get()), b.units) << b.text;
    char out[16];
    ASSERT_TRUE(CFStringGetCString(s.get(), out,
                                   CFStringGetMaximumSizeForEncoding(b.units, kCFStringEncodingUTF8) + 1,
                                   kCFStringEncodingUTF8));
    EXPECT_STREQ(out, b.text);
  }
  EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
  Text s("abc");
  // One byte short: "abc" needs 4 with its terminator. The refusal still has to leave an empty
  // string behind, so small[0] changes from 'x' to NUL.
  char small[3] = {'x', 'x', 'x'};
  EXPECT_FALSE(CFStringGetCString(s.get(), small, sizeof small, kCFStringEncodingUTF8));
  EXPECT_EQ(small[0], '\0');
  char fits[4];
  EXPECT_FALSE(CFStringGetCString(s.get(), fits, sizeof fits, 0x0600));  // not UTF-8
  EXPECT_FALSE(CFStringGetCString(nullptr, fits, sizeof fits, kCFStringEncodingUTF8));
  // Embedded NULs are kept; a C-string reader stops at the first.
  const uint8_t with_nul[] = {'a', 0, 'b'};
  // The stored size is 3 with the NUL counted, so the copy needs 3 + 1 = 4 bytes and exactly fills
  // `fits`, although a C-string comparison sees only "a".
  CFStringRef n = CFStringCreateWithBytes(nullptr, with_nul, 3, kCFStringEncodingUTF8, 0);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(CFStringGetCString(n, fits, sizeof fits, kCFStringEncodingUTF8));
  EXPECT_STREQ(fits, "a");
  // CFRetain returns its argument and raises the count to 2, which is why two releases follow.
  EXPECT_EQ(CFRetain(n), n);
  CFRelease(n);
  CFRelease(n);
}

// ---- the clip reader ----

bool read_bytes(const brawclip::Bytes& bytes, brawsdk::ClipInfo* info, std::string* why) {
  // The reader works on a source rather than on a path, so these tests can hand it clips that
  // exist only in memory, malformed ones included.
  brawsdk::MemorySource source(bytes.data(), bytes.size());
  return brawsdk::read_clip(source, info, why);
}

TEST(BrawClipFile, ReadsWhatTheWriterWrote) {
  brawclip::ClipOptions o = small_clip();
  // At 29.97 with drop-frame labels, a start two frames before the end of minute 0 puts the label
  // jump at frame 2, where the checks below can see it.
  o.fps = 29.97f;
  o.frames = 1802;
  // Only three pictures are stored, and frame f uses picture f % 3. Frames 1, 4 and 1801 therefore
  // all point at picture 1.
  o.distinct = 3;
  o.drop_frame = true;
  o.start = {0, 0, 59, 28};
  o.camera = "URSA Mini Pro 12K";
  // Type code 42 is not a known one. The reader keeps such an entry with its raw bytes; refusing
  // it is left to the conversion into a variant.
  o.metadata = {brawclip::meta_u8("a", 200), brawclip::meta_s16("b", -2),
                brawclip::meta_text("note", "line\none"),
                brawclip::meta_raw("odd", 42, {1, 2, 3}), brawclip::meta_f64("d", 0.5)};
  brawclip::Bytes bytes;
  std::string error;
  brawclip::ClipSummary summary;
  ASSERT_TRUE(brawclip::build_clip(o, &bytes, &error, &summary)) << error;
  brawsdk::ClipInfo info;
  std::string why;
  ASSERT_TRUE(read_bytes(bytes, &info, &why)) << why;
  EXPECT_EQ(info.width, 64u);
  EXPECT_EQ(info.height, 36u);
  EXPECT_FLOAT_EQ(info.frame_rate, 29.97f);
  EXPECT_TRUE(info.drop_frame);
  EXPECT_EQ(info.camera, "URSA Mini Pro 12K");
  ASSERT_EQ(info.frames.size(), 1802u);
  // Drop-frame labels skip ;00 and ;01 at minute 1.
  EXPECT_EQ(brawsdk::timecode_text(info.frames[0].timecode, true), "00:00:59;28");
  EXPECT_EQ(brawsdk::timecode_text(info.frames[1].timecode, true), "00:00:59;29");
  EXPECT_EQ(brawsdk::timecode_text(info.frames[2].timecode, true), "00:01:00;02");
  // The writer's own summary serves as the expected value, so the reader's frame table is checked
  // at its start, after the pictures begin to repeat, and at the last frame.
  for (size_t f : {size_t(0), size_t(4), size_t(1801)}) {
    EXPECT_EQ(info.frames[f].offset, summary.picture_offsets[f]);
    EXPECT_EQ(info.frames[f].size, summary.picture_sizes[f]);
  }
  EXPECT_EQ(info.frames[4].offset, info.frames[1].offset);  // 4 % 3 shares 1's picture
  ASSERT_EQ(info.metadata.size(), 5u);
  EXPECT_EQ(info.metadata[2].key, "note");
  EXPECT_EQ(std::string(info.metadata[2].value.begin(), info.metadata[2].value.end()), "line\none");
  EXPECT_EQ(info.metadata[3].type, 42u);
  EXPECT_EQ(info.metadata[3].value, (brawsdk::Bytes{1, 2, 3}));
  EXPECT_TRUE(info.sound.present && info.sound.readable);
  // 2 channels of 2 bytes make 4 bytes per sample frame, which times 1000 gives the 4000 bytes
  // checked below.
  EXPECT_EQ(info.sound.block_align(), 4u);
  EXPECT_EQ(info.sound.offset, summary.sound_offset);
  EXPECT_EQ(summary.sound_bytes, 4000u);
}

TEST(BrawClipFile, RefusesMalformedClips) {
  struct Case {
    const char* name;
    // Each edit spoils one thing in an otherwise good clip. The `declared_` options change what
    // the file claims while its real content stays, so the claim and the bytes disagree. The two
    // size cases also drop the frames, so no picture of an impossible size is involved.
    std::function<void(brawclip::ClipOptions&)> edit;
  } cases[] = {
      {"bad magic", [](auto& o) { o.magic = "TVBRAWXX"; }},
      {"zero width", [](auto& o) { o.width = 0; o.frames = 0; }},
      {"too tall", [](auto& o) { o.height = 16385; o.frames = 0; }},
      {"negative frame rate", [](auto& o) { o.fps = -1; }},
      {"not a number frame rate", [](auto& o) { o.fps = std::nanf(""); }},
      {"frame count past the file", [](auto& o) { o.declared_frames = 1'000'000; }},
      {"frame count overflowing", [](auto& o) { o.declared_frames = UINT64_MAX / 8; }},
      {"frame table past the end", [](auto& o) { o.frame_table_offset = UINT64_MAX - 4; }},
      {"camera past the end", [](auto& o) { o.declared_camera_size = 1u << 16; }},
      {"more entries than the block holds", [](auto& o) { o.declared_meta_count = 11; }},
      {"fewer entries than the block holds", [](auto& o) { o.declared_meta_count = 9; }},
      {"metadata past the end", [](auto& o) { o.declared_meta_size = UINT64_MAX; }},
      {"number of the wrong size", [](auto& o) { o.metadata = {brawclip::meta_raw("x", 5, {1, 2})}; }},
      {"array of texts", [](auto& o) { o.metadata = {brawclip::meta_raw("x", 8, {7, 0, 0, 0, 1})}; }},
      {"array of a ragged size", [](auto& o) { o.metadata = {brawclip::meta_raw("x", 8, {5, 0, 0, 0, 1})}; }},
      {"key past the block", [](auto& o) {
         o.metadata = {brawclip::meta_text("k", "v")};
         o.declared_meta_size = 13;
       }},
      {"sound past the end", [](auto& o) { o.declared_sound_samples = 1u << 30; }},
      {"truncated into the frame table", [](auto& o) { o.truncate = 9; }},
      {"header only half there", [](auto& o) { o.truncate = 1u << 30; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brawclip::ClipOptions o = small_clip();
    c.edit(o);
    brawclip::Bytes bytes;
    std::string error;
    // The writer has to succeed even for a malformed clip. Otherwise a refusal further down could
    // come from the test data and not from the reader.
    ASSERT_TRUE(brawclip::build_clip(o, &bytes, &error)) << error;
    // This case is matched by its name, since the cut is made on the finished bytes: 50 of them
    // are less than the 112-byte header.
    if (std::string(c.name) == "header only half there") bytes.resize(50);
    brawsdk::ClipInfo info;
    std::string why;
    EXPECT_FALSE(read_bytes(bytes, &info, &why));
    // A refusal must also come with a reason for the caller to show.
    EXPECT_FALSE(why.empty());
  }
}

TEST(BrawClipFile, MakesHostileTextsWellFormed) {
  brawclip::ClipOptions o = small_clip();
  // FF can start nothing and C3 lacks its second byte. Each is replaced by U+FFFD, which is EF BF
  // BD in UTF-8, so two bad bytes become two replacements.
  o.camera = "Cam\xFF\xC3";
  // Replacement goes byte by byte: the overlong pair C0 AF gives two marks and the surrogate ED A0
  // 80 gives three, while the valid euro sign between them is kept.
  o.metadata = {brawclip::meta_text("k\xC0\xAF", "ok \xE2\x82\xAC \xED\xA0\x80")};
  brawclip::Bytes bytes;
  std::string error;
  ASSERT_TRUE(brawclip::build_clip(o, &bytes, &error)) << error;
  brawsdk::ClipInfo info;
  std::string why;
  ASSERT_TRUE(read_bytes(bytes, &info, &why)) << why;
  EXPECT_EQ(info.camera, "Cam\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(info.metadata[0].key, "k\xEF\xBF\xBD\xEF\xBF\xBD");
  const std::string value(info.metadata[0].value.begin(), info.metadata[0].value.end());
  EXPECT_EQ(value, "ok \xE2\x82\xAC \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(BrawClipFile, ReadsNoPictureOutsideTheFile) {
  brawclip::ClipOptions o = small_clip();
  // Frame 2's picture lies past the end of the file. Opening the clip still succeeds, because the
  // range is held against the file only when that picture is read; the other frames stay usable.
  o.past_end_frames = {2};
  brawclip::Bytes bytes;
  std::string error;
  ASSERT_TRUE(brawclip::build_clip(o, &bytes, &error)) << error;
  brawsdk::MemorySource source(bytes.data(), bytes.size());
  brawsdk::ClipInfo info;
  std::string why;
  ASSERT_TRUE(brawsdk::read_clip(source, &info, &why)) << why;
  brawsdk::Picture picture;
  EXPECT_TRUE(brawsdk::read_picture(source, info.frames[1], &picture));
  EXPECT_EQ(picture.size, info.frames[1].size);
  // Compares the bytes themselves, so a read of the right size from the wrong offset is caught
  // too.
  EXPECT_EQ(std::memcmp(picture.data.get(), bytes.data() + info.frames[1].offset, picture.size), 0);
  EXPECT_FALSE(brawsdk::read_picture(source, info.frames[2], &picture));
  // Here offset + size wraps around to 13, which looks like a place inside the file. A range check
  // that simply adds the two would accept it.
  brawsdk::FrameEntry wrapping{UINT64_MAX - 2, 16, {}};
  EXPECT_FALSE(brawsdk::read_picture(source, wrapping, &picture));
  // The offset is a good one, so the refusal can only be due to the size of 0.
  brawsdk::FrameEntry empty{info.frames[1].offset, 0, {}};
  EXPECT_FALSE(brawsdk::read_picture(source, empty, &picture));
}

// ---- decoding ----

// libjpeg-turbo is not instrumented: its reads of the picture and writes of the
// pixels are held to buffers that end at an inaccessible page, whole pictures and
// damaged ones alike.
TEST(BrawPicture, DecodingStaysInsideItsBuffers) {
  brawclip::ClipOptions o = small_clip();
  // Neither side is a multiple of 8, so the picture has partly filled blocks at its right and
  // bottom edges, where a decoder is most likely to write too far.
  o.width = 101;
  o.height = 43;
  o.frames = 1;
  brawclip::Bytes clip;
  brawclip::ClipSummary summary;
  std::string error;
  ASSERT_TRUE(brawclip::build_clip(o, &clip, &error, &summary)) << error;
  // The summary's offset and size cut the bare JPEG out of the clip, so the decoder is tested
  // without the reader in between.
  const brawclip::Bytes jpeg(clip.begin() + std::ptrdiff_t(summary.picture_offsets[0]),
                             clip.begin() + std::ptrdiff_t(summary.picture_offsets[0] +
                                                           summary.picture_sizes[0]));
  // The entropy-coded data starts after the start-of-scan segment.
  size_t scan = 0;
  while (scan + 3 < jpeg.size() && !(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA)) ++scan;
  // Steps over the 2-byte marker and the segment. A JPEG segment's length is big-endian and
  // includes its own two bytes, so this lands on the first byte of coded data.
  scan += 2 + size_t(jpeg[scan + 2] << 8 | jpeg[scan + 3]);
  // The damaged variants below cut and overwrite relative to `scan`, so enough coded data has to
  // follow it.
  ASSERT_LT(scan + 64, jpeg.size());
  brawclip::Bytes junk_tail = jpeg;
  // The first 16 bytes of coded data stay intact, so decoding begins normally and meets the junk
  // on its way. The pattern is fixed, which makes a failure repeatable.
  for (size_t i = scan + 16; i < junk_tail.size(); ++i) junk_tail[i] = uint8_t(i * 7);
  struct Case {
    const char* name;
    brawclip::Bytes bytes;
    bool decodes;
  } cases[] = {{"whole", jpeg, true},
               {"cut in half", brawclip::Bytes(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2)), false},
               {"cut after the header", brawclip::Bytes(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(scan + 8)), false},
               {"junk after the header", junk_tail, false}};
  // One decoder serves every case in turn, so a decode that fails must not leave it in a state
  // that disturbs the next one.
  brawsdk::PictureDecoder decoder;
  for (const Case& c : cases) {
    for (uint32_t scale : {blackmagicRawResolutionScaleFull, blackmagicRawResolutionScaleEighth}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(scale));
      // The input is copied to a buffer of exactly its own size. Reading even one byte past a cut
      // picture then hits the inaccessible page and ends the test at once.
      tavro::testsupport::GuardedBuffer in(c.bytes.size());
      ASSERT_NE(in.data(), nullptr);
      std::memcpy(in.data(), c.bytes.data(), c.bytes.size());
      uint32_t w = 0, h = 0;
      std::string why;
      // Measuring succeeds for the damaged pictures as well, since the cuts and the junk all come
      // after the header. Only the decode tells them apart.
      ASSERT_TRUE(decoder.measure(in.data(), in.size(), 101, 43, scale, &w, &h, &why)) << why;
      // Exactly 4 bytes per pixel: 101 x 43 at full size takes 17372 bytes, and 13 x 6 at one
      // eighth takes 312.
      tavro::testsupport::GuardedBuffer out(size_t(w) * h * 4);
      // Damaged input must be reported as a failure, not passed off as a partly filled picture.
      const bool ok = decoder.decode_into(in.data(), in.size(), blackmagicRawResourceFormatRGBAU8,
                                          brawsdk::Gamma::kVideo, w, h, out.data(), &why);
      EXPECT_EQ(ok, c.decodes) << why;
      if (c.decodes) {
        brawsdk::DecodedPicture whole;
        // The same picture goes through the call that provides its own pixel buffer. Both ways of
        // decoding must agree byte for byte.
        ASSERT_TRUE(decoder.decode(jpeg.data(), jpeg.size(), 101, 43, scale,
                                   blackmagicRawResourceFormatRGBAU8, brawsdk::Gamma::kVideo,
                                   &whole, &why));
        EXPECT_EQ(std::memcmp(whole.pixels.get(), out.data(), out.size()), 0);
      }
    }
  }
}

// ---- the dispatch layer ----

// Loading is once per process, so the whole story is one test (ctest runs each
// test in a process of its own).
TEST(BrawDispatch, LoadsOnceFromTheNamedFolderAndForwards) {
  // The order of the steps matters from here on: the failing loads have to come before the first
  // successful one, since a loaded library stays for the rest of the process and would hide them.
  Variant v;
  EXPECT_EQ(VariantInit(&v), E_FAIL) << "nothing is loaded yet";
  // A null folder is refused and must not count as the one load.
  EXPECT_EQ(CreateBlackmagicRawFactoryInstanceFromPath(nullptr), nullptr);

  TempDir dir("brawsdk-dispatch");
  Text missing(dir / "nowhere");
  // A folder that does not exist gives no factory, and later attempts with other folders are still
  // made.
  EXPECT_EQ(CreateBlackmagicRawFactoryInstanceFromPath(missing.get()), nullptr);

  // A framework folder without the library, then one whose library lacks the
  // entry points.
  const std::string empty = dir / "empty";
  std::filesystem::create_directories(empty + "/BlackmagicRawAPI.framework");
  Text empty_folder(empty);
  EXPECT_EQ(CreateBlackmagicRawFactoryInstanceFromPath(empty_folder.get()), nullptr);
  const std::string bare = dir / "bare";
  std::filesystem::create_directories(bare + "/BlackmagicRawAPI.framework");
  // This library can be found under the expected name but lacks the entry points, so the failure
  // comes at a later step than in the empty folder.
  std::filesystem::copy_file(BRAWSDK_NO_ENTRY_LIB, bare + "/BlackmagicRawAPI.framework/BlackmagicRawAPI");
  Text bare_folder(bare);
  EXPECT_EQ(CreateBlackmagicRawFactoryInstanceFromPath(bare_folder.get()), nullptr);
  EXPECT_EQ(VariantInit(&v), E_FAIL) << "a failed load leaves nothing loaded";

  // The real one, named with a trailing slash; afterwards any folder will do.
  Ref<IBlackmagicRawFactory> first(brawsdk_test::make_factory());
  ASSERT_TRUE(first);
  // The folder that failed above now works, because the library is already loaded and the path is
  // no longer used to find it.
  Ref<IBlackmagicRawFactory> second(CreateBlackmagicRawFactoryInstanceFromPath(missing.get()));
  ASSERT_TRUE(second);
  EXPECT_NE(first.get(), second.get()) << "each call makes a new factory";

  // The variant functions now reach the library: clearing releases the string.
  ASSERT_EQ(VariantInit(&v), S_OK);
  EXPECT_EQ(v.vt, blackmagicRawVariantTypeEmpty);
  // The test keeps the creation reference in `s` and gives the variant one of its own through
  // CFRetain. That makes 2, and the count can still be read after VariantClear has dropped the
  // variant's share.
  CFStringRef s = CFStringCreateWithCString(nullptr, "gamma", kCFStringEncodingUTF8);
  v.vt = blackmagicRawVariantTypeString;
  v.bstrVal = CFRetain(s);
  EXPECT_EQ(s->refs, 2);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(s->refs, 1);
  EXPECT_EQ(v.vt, blackmagicRawVariantTypeEmpty);
  CFRelease(s);
  SafeArray* array = SafeArrayCreate(blackmagicRawVariantTypeU16, 3);
  ASSERT_NE(array, nullptr);
  // Elements of type U16 take 2 bytes each.
  EXPECT_EQ(array->elementSize, 2u);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  // A string has no fixed element size, so an array of strings cannot be made.
  EXPECT_EQ(SafeArrayCreate(blackmagicRawVariantTypeString, 1), nullptr);
}

// ---- the SDK through its interfaces ----

class BrawSdk : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so no two tests share a folder and file names
  // may repeat between them.
  TempDir dir_{"brawsdk"};
};

TEST_F(BrawSdk, ReportsTheClipsInformation) {
  brawclip::ClipOptions o = small_clip();
  o.fps = 30;
  o.drop_frame = true;
  // The last label before minute 10. Drop-frame counting skips two labels at each minute except
  // those divisible by ten, so the next label is 10:10:00;00 and not ;02.
  o.start = {10, 9, 59, 29};
  // One entry per type code 0 to 9, with numbers at the edges of their ranges, where a wrong width
  // or sign would show. The unknown code 42 comes first, so the walk must get past a refusal to
  // reach the rest.
  o.metadata = {brawclip::meta_raw("first", 42, {9}), brawclip::meta_u8("u8", 255),
                brawclip::meta_s16("s16", -32768), brawclip::meta_u16("u16", 65535),
                brawclip::meta_s32("s32", -7), brawclip::meta_u32("u32", 4000000000u),
                brawclip::meta_f32("f32", 1.5f), brawclip::meta_text("text", "a\"b"),
                brawclip::meta_u32_array("array", {1, 2, 3}), brawclip::meta_f64("f64", 0.25),
                brawclip::meta_raw("empty", 0, {})};
  Opened s;
  brawsdk_test::open(write(dir_, "info.braw", o), &s);
  ASSERT_EQ(s.open_status, S_OK);
  IBlackmagicRawClip* clip = s.clip.get();
  uint32_t w = 0, h = 0;
  float fps = 0;
  uint64_t count = 0;
  EXPECT_EQ(clip->GetWidth(&w), S_OK);
  EXPECT_EQ(clip->GetHeight(&h), S_OK);
  EXPECT_EQ(clip->GetFrameRate(&fps), S_OK);
  EXPECT_EQ(clip->GetFrameCount(&count), S_OK);
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 36u);
  EXPECT_EQ(fps, 30.0f);
  EXPECT_EQ(count, 8u);
  CFStringRef tc = nullptr;
  ASSERT_EQ(clip->GetTimecodeForFrame(0, &tc), S_OK);
  EXPECT_EQ(text_of(tc), "10:09:59;29");
  // The caller owns each string the clip hands out and releases it before the variable is used
  // again.
  CFRelease(tc);
  ASSERT_EQ(clip->GetTimecodeForFrame(1, &tc), S_OK);
  EXPECT_EQ(text_of(tc), "10:10:00;00") << "minute 10 keeps its first labels";
  CFRelease(tc);
  // Frames count from 0, so with 8 of them the index 8 is the first one out of range.
  EXPECT_EQ(clip->GetTimecodeForFrame(8, &tc), E_INVALIDARG);
  CFStringRef camera = nullptr;
  ASSERT_EQ(clip->GetCameraType(&camera), S_OK);
  EXPECT_EQ(text_of(camera), "Blackmagic Pocket Cinema Camera 6K");
  CFRelease(camera);

  IBlackmagicRawClipEx* ex = nullptr;
  // A successful query hands over a reference to the same clip under another interface, which is
  // given back with Release once the questions are answered.
  ASSERT_EQ(clip->QueryInterface(IID_IBlackmagicRawClipEx, reinterpret_cast<void**>(&ex)), S_OK);
  uint32_t base = 0;
  bool drop = false;
  EXPECT_EQ(ex->QueryTimecodeInfo(&base, &drop), S_OK);
  EXPECT_EQ(base, 30u);
  EXPECT_TRUE(drop);
  ex->Release();
  IBlackmagicRawClipAudio* audio = nullptr;
  ASSERT_EQ(clip->QueryInterface(IID_IBlackmagicRawClipAudio, reinterpret_cast<void**>(&audio)), S_OK);
  uint32_t bits = 0, channels = 0, rate = 0;
  uint64_t samples = 0;
  audio->GetAudioBitDepth(&bits);
  audio->GetAudioChannelCount(&channels);
  audio->GetAudioSampleRate(&rate);
  audio->GetAudioSampleCount(&samples);
  EXPECT_EQ(bits, 16u);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(samples, 1000u);
  audio->Release();
  // Starts as a non-null pointer, so the check below shows that a refused query sets it to null
  // and does not simply leave it alone.
  void* other = &other;
  EXPECT_EQ(clip->QueryInterface(IID_IBlackmagicRawJob, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);

  // The walk: every entry in order, unknown type codes refused by GetData.
  Ref<IBlackmagicRawMetadataIterator> it;
  ASSERT_EQ(clip->GetMetadataIterator(it.out()), S_OK);
  std::vector<std::string> seen;
  HRESULT next = S_OK;
  // The iterator starts on the first entry, so the body runs before the first Next. Next answers
  // S_FALSE after the last entry, which ends the loop and is checked afterwards.
  for (; next == S_OK; next = it->Next()) {
    CFStringRef key = nullptr;
    ASSERT_EQ(it->GetKey(&key), S_OK);
    Variant v;
    // GetData may refuse the entry, so the variant is made empty first; the VariantClear at the
    // end of the loop is then valid on both paths.
    VariantInit(&v);
    const HRESULT data = it->GetData(&v);
    std::string item = text_of(key) + "=";
    if (data != S_OK) {
      item += "refused";
    } else {
      // The tag picks the union member to read. Signed and unsigned types of one width have
      // separate cases, since the same bits print differently: -7 would come out as 4294967289.
      switch (v.vt) {
        case 1: item += std::to_string(v.uiVal8); break;
        case 2: item += std::to_string(v.iVal16); break;
        case 3: item += std::to_string(v.uiVal16); break;
        case 4: item += std::to_string(v.intVal); break;
        case 5: item += std::to_string(v.uintVal); break;
        case 6: item += std::to_string(v.fltVal); break;
        case 7: item += text_of(v.bstrVal); break;
        case 8: item += "array" + std::to_string(v.parray->count); break;
        case 9: item += std::to_string(v.dblVal); break;
        default: item += "type" + std::to_string(v.vt);
      }
    }
    // Frees the string or array that GetData put into the variant; for a plain number it only
    // resets it.
    VariantClear(&v);
    seen.push_back(item);
  }
  EXPECT_EQ(next, S_FALSE);
  // Type 42 is refused, whereas type 0 is a legal value that comes back as an empty variant. That
  // is why the first and last entries read differently.
  const std::vector<std::string> want = {
      "first=refused", "u8=255",   "s16=-32768", "u16=65535",     "s32=-7",
      "u32=4000000000", "f32=1.500000", "text=a\"b", "array=array3", "f64=0.250000",
      "empty=type0"};
  EXPECT_EQ(seen, want);
  CFStringRef key = nullptr;
  EXPECT_EQ(it->GetKey(&key), E_FAIL) << "past the end";
}

TEST_F(BrawSdk, OpenClipRefusesWhatIsNotAClip) {
  // The beginning of this file is a genuine clip, so the damage shows only when the reader holds
  // the header's claims against the file's real length.
  brawclip::ClipOptions truncated = small_clip();
  truncated.truncate = 3;
  const std::string text = dir_ / "notes.txt";
  std::ofstream(text) << "not a clip at all, but long enough to hold a header of 112 bytes, "
                         "which it still is not: just words, words and more words.";
  const std::string fifo = dir_ / "fifo.braw";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening must not wait for a writer
  // The paths fail for different reasons: nothing there, a folder, a file of plain text, a pipe
  // without a writer, a device that never ends, and a clip cut short. Each must end in E_FAIL and
  // no clip.
  for (const std::string& path : {dir_ / "missing.braw", dir_.path(), text, fifo,
                                  std::string("/dev/zero"), write(dir_, "cut.braw", truncated)}) {
    SCOPED_TRACE(path);
    Opened s;
    brawsdk_test::open(path, &s);
    EXPECT_EQ(s.open_status, E_FAIL);
    EXPECT_FALSE(s.clip);
  }
  // A name that is not UTF-8 is still a name: the clip opens.
  Opened latin;
  // E9 is a Latin-1 letter and no valid UTF-8. The path string keeps such bytes unchanged, so the
  // name still matches the one on disk.
  brawsdk_test::open(write(dir_, "caf\xE9.braw", small_clip()), &latin);
  EXPECT_EQ(latin.open_status, S_OK);
  Opened s;
  brawsdk_test::open(write(dir_, "good.braw", small_clip()), &s);
  IBlackmagicRawClip* clip = nullptr;
  // A good clip is already open on this codec, so the null file name is the only thing left to
  // refuse.
  EXPECT_EQ(s.codec->OpenClip(nullptr, &clip), E_INVALIDARG);
  EXPECT_EQ(clip, nullptr);
}

// Frame `frame`'s picture decoded straight from the file, as the reference the
// SDK's output is held to.
std::vector<uint8_t> reference(const std::string& path, const brawclip::ClipSummary& summary,
                               uint64_t frame, int divisor, int* w, int* h) {
  // The file is read back whole so that the offsets in `summary` apply directly. `divisor` is the
  // scale to decode at, 1 for full size, and the resulting size is returned through `w` and `h`.
  const std::string file = tavro::testsupport::read_file(path);
  const brawclip::Bytes clip(file.begin(), file.end());
  return brawclip::decoded_picture(clip, summary, frame, divisor, 4, w, h);
}

// Runs frames [0, n) through a Collector and flushes.
std::map<uint64_t, Result> run_frames(const Opened& s, Collector& c, uint64_t n) {
  // The callback has to be set before the first submit, since a job without one ends silently.
  // FlushJobs returns only after the callbacks have run, so the results are complete when they are
  // read.
  EXPECT_EQ(s.codec->SetCallback(&c), S_OK);
  for (uint64_t f = 0; f < n; ++f) EXPECT_EQ(c.submit(s.clip.get(), f), S_OK) << f;
  EXPECT_EQ(s.codec->FlushJobs(), S_OK);
  return c.results();
}

// Sets the gamma attribute to `text` through a variant, as a program does.
HRESULT set_gamma(IBlackmagicRawClipProcessingAttributes* a, const char* text) {
  Variant v;
  VariantInit(&v);
  v.vt = blackmagicRawVariantTypeString;
  // The variant takes over the only reference to this string, so VariantClear below is what frees
  // it. The status is saved first and returned after the clean-up.
  v.bstrVal = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  const HRESULT hr = a->SetClipAttribute(blackmagicRawClipProcessingAttributeGamma, &v);
  VariantClear(&v);
  return hr;
}

TEST_F(BrawSdk, DecodesAtEveryScaleWithTheChosenGamma) {
  brawclip::ClipOptions o = small_clip();
  o.width = 101;  // not a multiple of 8: the reduced sizes round up
  o.height = 43;
  o.frames = 3;
  brawclip::ClipSummary summary;
  const std::string path = write(dir_, "scales.braw", o, &summary);
  Opened s;
  brawsdk_test::open(path, &s);
  ASSERT_EQ(s.open_status, S_OK);
  Ref<IBlackmagicRawClipProcessingAttributes> video;
  // The clone is changed to video gamma while the clip keeps its own film gamma. Jobs given these
  // attributes and jobs given none can then be compared on one clip.
  ASSERT_EQ(s.clip->CloneClipProcessingAttributes(video.out()), S_OK);
  ASSERT_EQ(set_gamma(video.get(), "Blackmagic Design Video"), S_OK);

  // Each side is divided and rounded up: 101 / 2 gives 51, 101 / 4 gives 26 and 43 / 8 gives 6.
  struct Case {
    uint32_t scale;
    int divisor;
    uint32_t w, h;
  } cases[] = {{blackmagicRawResolutionScaleFull, 1, 101, 43},
               {blackmagicRawResolutionScaleHalf, 2, 51, 22},
               {blackmagicRawResolutionScaleQuarter, 4, 26, 11},
               {blackmagicRawResolutionScaleEighth, 8, 13, 6}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.divisor);
    int rw = 0, rh = 0;
    const std::vector<uint8_t> want = reference(path, summary, 2, k.divisor, &rw, &rh);
    // The three runs differ in one respect each: video gamma is the base, the second drops the
    // attributes, and the third changes only the byte order. A mismatch then points at one
    // feature.
    Collector as_video, as_film, as_bgra;
    as_video.scale = as_film.scale = as_bgra.scale = k.scale;
    as_video.attributes = as_bgra.attributes = video.get();
    as_bgra.format = blackmagicRawResourceFormatBGRAU8;
    // Every run sets its own collector as the callback in place of the one before. That is
    // possible because run_frames has flushed, so no job is left that would report to the earlier
    // one.
    for (Collector* c : {&as_video, &as_film, &as_bgra}) run_frames(s, *c, 3);
    const Result got = as_video.results()[2];
    ASSERT_EQ(got.process, S_OK);
    EXPECT_EQ(got.width, k.w);
    EXPECT_EQ(got.height, k.h);
    EXPECT_EQ(got.pixels, want) << "video gamma is the picture as encoded";
    // Without attributes the clip's own film look: blacks lifted, whites lowered.
    std::vector<uint8_t> film = want;
    for (size_t i = 0; i < film.size(); ++i) {
      // Bytes 0 to 2 of a pixel are colour and go through the film curve; byte 3 is alpha and must
      // stay unchanged.
      if (i % 4 != 3) film[i] = brawsdk::film_value(film[i]);
    }
    EXPECT_EQ(as_film.results()[2].pixels, film);
    std::vector<uint8_t> bgra = want;
    // BGRA differs from RGBA only in bytes 0 and 2 of each pixel, so swapping them turns the
    // reference into the expected picture.
    for (size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    EXPECT_EQ(as_bgra.results()[2].pixels, bgra);
  }
  // The ends of the curve: black rises from 0 to 32 and white falls from 255 to 224, so film
  // output never uses the full range.
  EXPECT_EQ(brawsdk::film_value(0), 32);
  EXPECT_EQ(brawsdk::film_value(255), 224);
}

TEST_F(BrawSdk, ClipAttributesOfferOnlyKnownGammas) {
  Opened s;
  brawsdk_test::open(write(dir_, "attrs.braw", small_clip()), &s);
  Ref<IBlackmagicRawClipProcessingAttributes> a;
  ASSERT_EQ(s.clip->CloneClipProcessingAttributes(a.out()), S_OK);
  // Reads the value back through the interface on each call, so the checks see what the attributes
  // object really holds after a set.
  auto gamma = [&] {
    Variant v;
    VariantInit(&v);
    EXPECT_EQ(a->GetClipAttribute(blackmagicRawClipProcessingAttributeGamma, &v), S_OK);
    const std::string text = text_of(v.bstrVal);
    VariantClear(&v);
    return text;
  };
  EXPECT_EQ(gamma(), "Blackmagic Design Film");
  // A well-formed string that names no gamma on offer is refused, just like a variant of the wrong
  // type and a null one below.
  EXPECT_EQ(set_gamma(a.get(), "Rec.709"), E_INVALIDARG);
  Variant v;
  VariantInit(&v);
  v.vt = blackmagicRawVariantTypeU32;
  v.uintVal = 1;
  EXPECT_EQ(a->SetClipAttribute(blackmagicRawClipProcessingAttributeGamma, &v), E_INVALIDARG);
  EXPECT_EQ(a->SetClipAttribute(blackmagicRawClipProcessingAttributeGamma, nullptr), E_INVALIDARG);
  EXPECT_EQ(gamma(), "Blackmagic Design Film") << "refused values change nothing";
  // A second copy is independent of the first.
  EXPECT_EQ(set_gamma(a.get(), "Blackmagic Design Video"), S_OK);
  EXPECT_EQ(gamma(), "Blackmagic Design Video");
  Ref<IBlackmagicRawClipProcessingAttributes> b;
  // This clone is taken after the first one was changed. Finding film gamma in it shows that the
  // change reached neither the clip nor later copies.
  ASSERT_EQ(s.clip->CloneClipProcessingAttributes(b.out()), S_OK);
  Variant w;
  VariantInit(&w);
  b->GetClipAttribute(blackmagicRawClipProcessingAttributeGamma, &w);
  EXPECT_EQ(text_of(w.bstrVal), "Blackmagic Design Film");
  VariantClear(&w);
}

TEST_F(BrawSdk, BrokenFramesFailOnlyTheirOwnJobs) {
  brawclip::ClipOptions o = small_clip();
  o.frames = 5;
  // Two kinds of damage that show at different steps: frame 1 has its bytes in the file but they
  // do not decode, while frame 3 points past the end and cannot even be read.
  o.bad_frames = {1};
  o.past_end_frames = {3};
  Opened s;
  brawsdk_test::open(write(dir_, "broken.braw", o), &s);
  ASSERT_EQ(s.open_status, S_OK);
  Collector c;
  const auto r = run_frames(s, c, 5);
  ASSERT_EQ(r.size(), 5u);
  // The good frames lie before, between and after the broken ones, so a failure that spreads to a
  // neighbouring job would be noticed.
  for (uint64_t f : {0, 2, 4}) EXPECT_EQ(r.at(f).process, S_OK) << f;
  EXPECT_EQ(r.at(1).read, S_OK);
  EXPECT_TRUE(r.at(1).processed);
  EXPECT_NE(r.at(1).process, S_OK) << "a damaged picture fails its decode job";
  EXPECT_NE(r.at(3).read, S_OK) << "a picture past the end fails its read job";
  // No decode job follows a failed read, so the processing callback never runs for this frame.
  EXPECT_FALSE(r.at(3).processed);

  // Pictures of another size than the clip's are refused, not decoded.
  brawclip::ClipOptions other = small_clip();
  other.frames = 1;
  // Ten times the clip's size in both directions, so the proportions agree and only a check of the
  // actual size can tell that the picture does not belong.
  other.picture_width = 640;
  other.picture_height = 360;
  Opened t;
  brawsdk_test::open(write(dir_, "other.braw", other), &t);
  Collector d;
  EXPECT_NE(run_frames(t, d, 1).at(0).process, S_OK);
}

// What a test switch does to frame 2 of a five-frame run (the others succeed).
TEST_F(BrawSdk, SwitchesFailTheFramesTheyName) {
  const std::string path = write(dir_, "switches.braw", [] {
    brawclip::ClipOptions o = small_clip();
    o.frames = 5;
    return o;
  }());
  // The outcomes follow a frame's path. A refused create or submit reaches the caller directly and
  // makes no callback. A failed read ends after the read callback, a failed process after both,
  // and an empty image counts as a success with no pixels.
  enum Outcome { kSubmitRefused, kReadFailed, kProcessFailed, kEmptyImage, kCreateRefused };
  struct Case {
    const char* variable;
    Outcome outcome;
  } cases[] = {{"TAVRO_BRAWSDK_REFUSE_READ_JOBS", kCreateRefused},
               {"TAVRO_BRAWSDK_REFUSE_SUBMIT", kSubmitRefused},
               {"TAVRO_BRAWSDK_FAIL_READS", kReadFailed},
               {"TAVRO_BRAWSDK_REFUSE_RGBA", kReadFailed},
               {"TAVRO_BRAWSDK_REFUSE_DECODE_JOBS", kReadFailed},
               {"TAVRO_BRAWSDK_REFUSE_DECODE_SUBMIT", kReadFailed},
               {"TAVRO_BRAWSDK_FAIL_FRAMES", kProcessFailed},
               {"TAVRO_BRAWSDK_EMPTY_FRAMES", kEmptyImage}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.variable);
    // The list is out of order on purpose of coverage: frame 2 is found although it is not first.
    // Frame 4 is named but never submitted, as the loop stops at 3, so it has no effect. The
    // variables are set before the session is opened and outlive it.
    Env env({{k.variable, "4,2"}});
    Opened s;
    brawsdk_test::open(path, &s);
    ASSERT_EQ(s.open_status, S_OK);
    Collector c;
    ASSERT_EQ(s.codec->SetCallback(&c), S_OK);
    for (uint64_t f = 0; f < 4; ++f) {
      const HRESULT hr = c.submit(s.clip.get(), f);
      // Only these two outcomes show up in the submit call. For the others the submit succeeds and
      // the trouble is reported later through the callbacks.
      if (f == 2 && (k.outcome == kSubmitRefused || k.outcome == kCreateRefused)) {
        EXPECT_EQ(hr, E_FAIL);
      } else {
        EXPECT_EQ(hr, S_OK);
      }
    }
    ASSERT_EQ(s.codec->FlushJobs(), S_OK);
    const auto r = c.results();
    for (uint64_t f : {0, 1, 3}) EXPECT_EQ(r.at(f).process, S_OK) << f;
    // Looked up with count, because for a refused job there must be no entry at all and r.at(2)
    // would throw.
    const bool has_2 = r.count(2) != 0;
    switch (k.outcome) {
      case kSubmitRefused:
      case kCreateRefused:
        EXPECT_FALSE(has_2) << "a refused job makes no callback";
        break;
      case kReadFailed:
        ASSERT_TRUE(has_2);
        EXPECT_FALSE(r.at(2).processed);
        break;
      case kProcessFailed:
        ASSERT_TRUE(has_2);
        EXPECT_TRUE(r.at(2).processed);
        EXPECT_NE(r.at(2).process, S_OK);
        break;
      case kEmptyImage:
        ASSERT_TRUE(has_2);
        EXPECT_EQ(r.at(2).process, S_OK);
        // Success alone does not promise pixels: a program also has to check the size before it
        // uses the image.
        EXPECT_EQ(r.at(2).width, 0u);
        EXPECT_TRUE(r.at(2).pixels.empty());
        break;
    }
  }
}

TEST_F(BrawSdk, SwitchesRefuseWholeSteps) {
  const std::string path = write(dir_, "steps.braw", small_clip());
  {
    Env env({{"TAVRO_BRAWSDK_REFUSE_CODEC", "1"}});
    // The factory itself still works, so the refusal is seen at CreateCodec, which must leave the
    // pointer null.
    Ref<IBlackmagicRawFactory> f(brawsdk_test::make_factory());
    IBlackmagicRaw* codec = nullptr;
    EXPECT_EQ(f->CreateCodec(&codec), E_FAIL);
    EXPECT_EQ(codec, nullptr);
  }
  {
    // These four switches can be on together, since none of them stops the clip from opening and
    // each is seen in a different call.
    Env env({{"TAVRO_BRAWSDK_REFUSE_CALLBACK", "1"}, {"TAVRO_BRAWSDK_REFUSE_CLONE", "1"},
             {"TAVRO_BRAWSDK_NO_CLIP_EX", "1"}, {"TAVRO_BRAWSDK_FAIL_CLIP_QUERIES", "1"}});
    Opened s;
    brawsdk_test::open(path, &s);
    ASSERT_EQ(s.open_status, S_OK);
    Collector c;
    EXPECT_EQ(s.codec->SetCallback(&c), E_FAIL);
    Ref<IBlackmagicRawClipProcessingAttributes> a;
    EXPECT_EQ(s.clip->CloneClipProcessingAttributes(a.out()), E_FAIL);
    EXPECT_FALSE(a);
    void* ex = nullptr;
    EXPECT_EQ(s.clip->QueryInterface(IID_IBlackmagicRawClipEx, &ex), E_NOINTERFACE);
    // A value the clip would never report, so an untouched output can be told from one that was
    // set to 0 or to the real width of 64.
    uint32_t w = 7;
    EXPECT_EQ(s.clip->GetWidth(&w), E_FAIL);
    EXPECT_EQ(w, 7u) << "a failed query leaves the caller's value";
    CFStringRef tc = nullptr;
    EXPECT_EQ(s.clip->GetTimecodeForFrame(0, &tc), E_FAIL);
    EXPECT_EQ(tc, nullptr);
  }
  {
    // Refused once: the second attempt at the same frame is accepted.
    Env env({{"TAVRO_BRAWSDK_REFUSE_READ_JOBS_ONCE", "1"}, {"TAVRO_BRAWSDK_FAIL_KEYS", "1"}});
    Opened s;
    brawsdk_test::open(path, &s);
    Ref<IBlackmagicRawJob> job;
    // The same output variable is used again for the second attempt, which works because a refused
    // create hands over no job.
    EXPECT_EQ(s.clip->CreateJobReadFrame(1, job.out()), E_FAIL);
    EXPECT_EQ(s.clip->CreateJobReadFrame(1, job.out()), S_OK);
    Ref<IBlackmagicRawMetadataIterator> it;
    ASSERT_EQ(s.clip->GetMetadataIterator(it.out()), S_OK);
    CFStringRef key = nullptr;
    // The switch names entries by index, counted from 0. The first key can be read, and the
    // failure appears only after Next has moved to entry 1.
    EXPECT_EQ(it->GetKey(&key), S_OK);
    ASSERT_EQ(it->Next(), S_OK);
    EXPECT_EQ(it->GetKey(&key), E_FAIL);
  }
}

TEST_F(BrawSdk, ReverseModeFinishesEachBatchInDescendingOrder) {
  brawclip::ClipOptions o = small_clip();
  o.frames = 8;
  const std::string path = write(dir_, "reverse.braw", o);
  // Finished jobs are held until four have gathered and are then let go in reverse, so a program
  // that relies on frames arriving in order is found out.
  Env env({{"TAVRO_BRAWSDK_REVERSE", "4"}});
  Opened s;
  brawsdk_test::open(path, &s);
  Collector c;
  ASSERT_EQ(s.codec->SetCallback(&c), S_OK);
  for (uint64_t f = 0; f < 4; ++f) ASSERT_EQ(c.submit(s.clip.get(), f), S_OK);
  // The batch is full: it finishes without a flush, last frame first.
  while (c.finished() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The batch of frames 0 to 3 fills up with the fourth submit and comes out from the last to the
  // first.
  EXPECT_EQ(c.finish_order(), (std::vector<uint64_t>{3, 2, 1, 0}));
  // A short batch is let go once every job is held and nothing more comes.
  for (uint64_t f = 4; f < 7; ++f) ASSERT_EQ(c.submit(s.clip.get(), f), S_OK);
  while (c.finished() < 7) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The order list keeps growing. Frames 4 to 6 form a batch of three that never fills, yet they
  // also come out reversed after the first four.
  EXPECT_EQ(c.finish_order(), (std::vector<uint64_t>{3, 2, 1, 0, 6, 5, 4}));
  ASSERT_EQ(s.codec->FlushJobs(), S_OK);
  // A flush lets a held job go at once.
  ASSERT_EQ(c.submit(s.clip.get(), 7), S_OK);
  // Frame 7 is alone in its batch. The flush must release it and not wait for three more jobs that
  // will never come.
  ASSERT_EQ(s.codec->FlushJobs(), S_OK);
  EXPECT_EQ(c.finished(), 8u);
}

TEST_F(BrawSdk, FlushJobsWaitsForEveryCallbackAndIsRefusedInOne) {
  brawclip::ClipOptions o = small_clip();
  o.frames = 12;
  Opened s;
  brawsdk_test::open(write(dir_, "flush.braw", o), &s);
  Collector c;
  // Atomic because it is written in a callback on one of the codec's threads and read by the
  // test's own thread.
  std::atomic<HRESULT> inner{S_OK};
  c.on_process = [&](uint64_t frame) {
    // Makes the callbacks slower than the submits, so work is still outstanding when FlushJobs is
    // called and returning early would be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    // Flushing inside a callback would wait for the very callback that is making the call. It is
    // refused with E_UNEXPECTED, so it cannot hang.
    if (frame == 5) inner = s.codec->FlushJobs();
  };
  ASSERT_EQ(s.codec->SetCallback(&c), S_OK);
  for (uint64_t f = 0; f < 12; ++f) ASSERT_EQ(c.submit(s.clip.get(), f), S_OK);
  ASSERT_EQ(s.codec->FlushJobs(), S_OK);
  // Counted straight after the flush, without any further waiting: all 12 callbacks must have
  // ended before it returned.
  EXPECT_EQ(c.finished(), 12u);
  EXPECT_EQ(inner.load(), E_UNEXPECTED);
  EXPECT_EQ(s.codec->FlushJobs(), S_OK) << "nothing outstanding: returns at once";
}

TEST_F(BrawSdk, JobsRunOnceAndKeepTheirUserData) {
  Opened s;
  brawsdk_test::open(write(dir_, "jobs.braw", small_clip()), &s);
  Ref<IBlackmagicRawJob> job;
  // The clip has frames 0 to 7. The refusal leaves `job` empty, so it can receive the valid job on
  // the next line.
  EXPECT_EQ(s.clip->CreateJobReadFrame(8, job.out()), E_INVALIDARG) << "past the last frame";
  ASSERT_EQ(s.clip->CreateJobReadFrame(0, job.out()), S_OK);
  int cell = 0;
  job->SetUserData(&cell);
  void* back = nullptr;
  // The pointer comes back exactly as it was stored. A program uses it to find its own data for a
  // frame again in a callback.
  job->GetUserData(&back);
  EXPECT_EQ(back, &cell);
  EXPECT_EQ(job->Submit(), S_OK);  // no callback registered: it ends silently
  // A job is good for one run. Another decode of the same frame needs a new job.
  EXPECT_EQ(job->Submit(), E_UNEXPECTED);
  EXPECT_EQ(job->Abort(), E_NOTIMPL);
  EXPECT_EQ(s.codec->FlushJobs(), S_OK);
}

TEST_F(BrawSdk, ReadsSoundInChunksThatFitTheBuffer) {
  brawclip::ClipOptions o = small_clip();
  // 3 channels of 3 bytes make 9 bytes per sample frame, a size that is no power of two, and 10007
  // sample frames do not divide evenly into chunks of 1000.
  o.sound = {true, 3, 24, 44100, 10007};
  Opened s;
  brawsdk_test::open(write(dir_, "sound.braw", o), &s);
  Ref<IBlackmagicRawClipAudio> audio;
  ASSERT_EQ(s.clip->QueryInterface(IID_IBlackmagicRawClipAudio, reinterpret_cast<void**>(audio.out())), S_OK);
  const brawclip::Bytes want = brawclip::sound_bytes(o.sound, 0, 10007);
  brawclip::Bytes got;
  // A buffer that holds 1000 sample frames and a bit, guarded after its end.
  std::vector<uint8_t> buffer(9000 + 5 + 64, 0xAB);
  uint32_t frames = 0, bytes = 0;
  for (int64_t at = 0;; at += frames) {
    // 4000 sample frames are asked for, but 9005 bytes hold only 1000 whole ones with 5 bytes left
    // over. The buffer decides, and no partial sample frame is delivered.
    ASSERT_EQ(audio->GetAudioSamples(at, buffer.data(), 9005, 4000, &frames, &bytes), S_OK);
    // Reading at the end of the sound succeeds with 0 frames, which is the signal to stop. With
    // full chunks that takes ten reads of 1000, one of 7 and then the empty one.
    if (frames == 0) break;
    EXPECT_LE(frames, 1000u);
    EXPECT_EQ(bytes, frames * 9);
    got.insert(got.end(), buffer.begin(), buffer.begin() + bytes);
  }
  // The 64 bytes after the stated size still hold their fill value, so none of the reads went
  // beyond the 9005 bytes allowed.
  for (size_t i = 9005; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xAB) << "wrote past the buffer";
  EXPECT_EQ(got, want);
  // 8 bytes cannot hold even one sample frame of 9. This is an error and not a read of 0 frames,
  // which a caller would take for the end of the sound.
  EXPECT_EQ(audio->GetAudioSamples(0, buffer.data(), 8, 10, &frames, &bytes), E_INVALIDARG);
  EXPECT_EQ(audio->GetAudioSamples(-1, buffer.data(), 9005, 10, &frames, &bytes), E_INVALIDARG);
  EXPECT_EQ(audio->GetAudioSamples(0, nullptr, 9005, 10, &frames, &bytes), E_INVALIDARG);
  EXPECT_EQ(audio->GetAudioSamples(0, buffer.data(), 9005, 10, nullptr, &bytes), E_INVALIDARG);
}

TEST_F(BrawSdk, SoundThatCannotBeDeliveredFails) {
  struct Case {
    const char* name;
    brawclip::Sound sound;
    std::pair<const char*, const char*> env;
    // E_NOINTERFACE here means that the clip offers no audio interface at all, so nothing is read.
    // Other values are what the first read must return.
    HRESULT first_read;
  } cases[] = {
      {"no sound", {false, 2, 16, 48000, 0}, {"TAVRO_BRAWSDK_TRACE", ""}, E_NOINTERFACE},
      {"zero bits", {true, 2, 0, 48000, 100}, {"TAVRO_BRAWSDK_TRACE", ""}, E_FAIL},
      {"zero channels", {true, 0, 16, 48000, 100}, {"TAVRO_BRAWSDK_TRACE", ""}, E_FAIL},
      {"no samples", {true, 2, 16, 48000, 0}, {"TAVRO_BRAWSDK_TRACE", ""}, S_OK},
      {"failing read", {true, 2, 16, 48000, 100}, {"TAVRO_BRAWSDK_FAIL_AUDIO_FROM", "0"}, E_FAIL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    brawclip::ClipOptions o = small_clip();
    o.sound = k.sound;
    const std::string path = write(dir_, "s.braw", o);
    Env env({{k.env.first, k.env.second}});
    Opened s;
    brawsdk_test::open(path, &s);
    ASSERT_EQ(s.open_status, S_OK);
    Ref<IBlackmagicRawClipAudio> audio;
    const HRESULT q = s.clip->QueryInterface(IID_IBlackmagicRawClipAudio, reinterpret_cast<void**>(audio.out()));
    // Without sound the query itself fails and there is no object to read from, so the rest of the
    // loop is skipped for this case.
    if (k.first_read == E_NOINTERFACE) {
      EXPECT_EQ(q, E_NOINTERFACE);
      continue;
    }
    ASSERT_EQ(q, S_OK);
    uint8_t buffer[4096];
    // Start at 9 so that the count of 0 expected from sound without samples must have been written
    // by the call.
    uint32_t frames = 9, bytes = 9;
    EXPECT_EQ(audio->GetAudioSamples(0, buffer, sizeof buffer, 100, &frames, &bytes), k.first_read);
    if (k.first_read == S_OK) {
      EXPECT_EQ(frames, 0u);
    }
  }
  // Failing from a later sample frame: the chunks before it are delivered.
  brawclip::ClipOptions o = small_clip();
  // 1 channel of 2 bytes, so the 200-byte buffer used below holds exactly 100 sample frames and
  // the switch at 200 takes effect two chunks in.
  o.sound = {true, 1, 16, 8000, 300};
  const std::string path = write(dir_, "late.braw", o);
  Env env({{"TAVRO_BRAWSDK_FAIL_AUDIO_FROM", "200"}, {"TAVRO_BRAWSDK_AUDIO_OVERREPORT", "1"}});
  Opened s;
  brawsdk_test::open(path, &s);
  Ref<IBlackmagicRawClipAudio> audio;
  ASSERT_EQ(s.clip->QueryInterface(IID_IBlackmagicRawClipAudio, reinterpret_cast<void**>(audio.out())), S_OK);
  std::vector<uint8_t> buffer(200 + 64, 0xCD);
  uint32_t frames = 0, bytes = 0;
  ASSERT_EQ(audio->GetAudioSamples(0, buffer.data(), 200, 100, &frames, &bytes), S_OK);
  // The reported count is larger than the buffer, so a program must limit it to its buffer's size
  // before copying. The guard bytes after the first 200 show that only the report is wrong.
  EXPECT_GT(bytes, 200u) << "over-reports what it read";
  EXPECT_GT(frames, 100u);
  for (size_t i = 200; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCD) << "but writes inside the buffer";
  // 200 is the first position the switch names, and the read there fails although the sound goes
  // on to 300.
  EXPECT_EQ(audio->GetAudioSamples(200, buffer.data(), 200, 100, &frames, &bytes), E_FAIL);
}

TEST_F(BrawSdk, TraceRecordsTheCallsInOrder) {
  const std::string trace_path = dir_ / "trace.txt";
  const std::string path = write(dir_, "traced.braw", small_clip());
  {
    // The variable is set before the session is opened, so the trace starts with the creation of
    // the factory.
    Env env({{"TAVRO_BRAWSDK_TRACE", trace_path}});
    Opened s;
    brawsdk_test::open(path, &s);
    Ref<IBlackmagicRawClipProcessingAttributes> a;
    ASSERT_EQ(s.clip->CloneClipProcessingAttributes(a.out()), S_OK);
    set_gamma(a.get(), "Blackmagic Design Video");
    Collector c;
    c.scale = blackmagicRawResolutionScaleEighth;
    c.attributes = a.get();
    // A single frame keeps the order fixed. With several, the worker threads could mix their lines
    // differently from run to run.
    run_frames(s, c, 1);
    // Released by hand from the attributes up to the factory, because the trace has a line for
    // each release and the expected text fixes their order.
    a.reset();
    s.clip.reset();
    s.codec.reset();
    s.factory.reset();
  }
  // The trace shows a frame's whole life: the decode job is set up between read-complete and
  // process-complete, and flush-jobs is logged only after the last callback. At one eighth, 64 x
  // 36 becomes 8 x 5, since 4.5 is rounded up.
  const std::string want =
      "factory-create library=" BRAWSDK_FRAMEWORKS_DIR "BlackmagicRawAPI.framework/BlackmagicRawAPI\n"
      "codec-create status=0x00000000\n"
      "open-clip path=" + path + " status=0x00000000\n"
      "clone-attributes status=0x00000000\n"
      "set-attribute attribute=gama type=7 value=Blackmagic Design Video status=0x00000000\n"
      "set-callback set status=0x00000000\n"
      "read-job-create frame=0 status=0x00000000\n"
      "read-job-submit frame=0 status=0x00000000\n"
      "read-complete frame=0 result=0x00000000\n"
      "set-resource-format frame=0 format=rgba status=0x00000000\n"
      "set-resolution-scale frame=0 scale=eith status=0x00000000\n"
      "decode-job-create frame=0 attributes=given status=0x00000000\n"
      "decode-job-submit frame=0 status=0x00000000\n"
      "process-complete frame=0 result=0x00000000 size=8x5\n"
      "flush-jobs status=0x00000000\n"
      "release attributes\n"
      "release clip\n"
      "release codec\n"
      "release factory\n";
  // Compared as one whole text, so an extra, missing or reordered call fails the test just as a
  // wrong value does.
  EXPECT_EQ(tavro::testsupport::read_file(trace_path), want);
}

}  // namespace
