// The Blackmagic RAW sample-clip writer: pictures that tell their frames apart even
// at 64x36, shared pictures, timecode counting, the tone, the command line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cli_args.h"
#include "clip.h"
#include "tools/testsupport/temp_dir.h"

namespace {

std::vector<uint8_t> decode(const brawclip::Bytes& clip, const brawclip::ClipSummary& s,
                            uint64_t frame, int divisor) {
  return brawclip::decoded_picture(clip, s, frame, divisor, 3);
}

// Pixels of two RGB pictures that differ by more than a quarter of full scale.
int changed_pixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // A pixel counts once, by its most changed channel, however many channels differ. Both pictures
  // must have the same size, as b is indexed by a's length.
  int n = 0;
  for (size_t i = 0; i < a.size(); i += 3) {
    int d = 0;
    for (size_t c = 0; c < 3; ++c) d = std::max(d, std::abs(int(a[i + c]) - int(b[i + c])));
    n += d > 64;
  }
  return n;
}

TEST(BrawClipPictures, FramesStayDistinctAtEighthSize) {
  brawclip::ClipOptions o;
  // Divided by 8, 512x288 becomes the 64x36 that the size check below expects.
  o.width = 512;
  o.height = 288;
  o.frames = 12;
  brawclip::Bytes clip;
  brawclip::ClipSummary s;
  std::string error;
  ASSERT_TRUE(brawclip::build_clip(o, &clip, &error, &s)) << error;
  std::vector<std::vector<uint8_t>> small;
  for (uint64_t f = 0; f < o.frames; ++f) small.push_back(decode(clip, s, f, 8));
  ASSERT_EQ(small[0].size(), 64u * 36u * 3u);
  // Any two frames differ visibly even at 64x36, by a whole segment of a digit
  // at least (digits cover about half the height).
  for (size_t a = 0; a < small.size(); ++a) {
    for (size_t b = a + 1; b < small.size(); ++b) {
      EXPECT_GE(changed_pixels(small[a], small[b]), 8) << a << " vs " << b;
    }
  }
}

// With three distinct pictures, frame f shows picture f % 3, so frames 0, 3, 6 and 9 point at the
// same bytes. The clip without sharing serves as the reference for what each picture should look
// like.
TEST(BrawClipPictures, DistinctPicturesAreSharedInTurn) {
  brawclip::ClipOptions o;
  o.width = 96;
  o.height = 54;
  o.frames = 10;
  brawclip::Bytes all, shared;
  brawclip::ClipSummary sa, ss;
  std::string error;
  ASSERT_TRUE(brawclip::build_clip(o, &all, &error, &sa)) << error;
  o.distinct = 3;
  ASSERT_TRUE(brawclip::build_clip(o, &shared, &error, &ss)) << error;
  EXPECT_LT(shared.size(), all.size());
  for (uint64_t f = 0; f < o.frames; ++f) {
    // Equal offsets prove that the bytes are shared in the file, while the decoded comparison
    // below proves that it is the right picture.
    EXPECT_EQ(ss.picture_offsets[f], ss.picture_offsets[f % 3]) << f;
    EXPECT_EQ(decode(shared, ss, f, 1), decode(all, sa, f % 3, 1)) << f;
  }
  // A damaged frame gets bytes of its own; the frames sharing its picture keep theirs.
  o.bad_frames = {4};
  brawclip::Bytes damaged;
  brawclip::ClipSummary sd;
  ASSERT_TRUE(brawclip::build_clip(o, &damaged, &error, &sd)) << error;
  // Frame 4 would share picture 1 (4 % 3), so it is compared with frame 1. Equal sizes show that
  // the damage alters bytes without shortening the picture.
  EXPECT_NE(sd.picture_offsets[4], sd.picture_offsets[1]);
  EXPECT_EQ(sd.picture_sizes[4], sd.picture_sizes[1]);
  // A JPEG begins with the bytes FF D8, so a different first byte is enough to make a decoder
  // refuse the frame.
  EXPECT_NE(damaged[sd.picture_offsets[4]], 0xFF) << "not a JPEG start";
  // Frame 7 also uses picture 1 and must still decode as it did before the damage.
  EXPECT_EQ(decode(damaged, sd, 7, 1), decode(all, sa, 1, 1));
}

// Drop-frame counting skips labels, not pictures. At 29.97 fps, labels 00 and 01 are left out at
// the start of each minute except every tenth, so 00:00:59;29 is followed by 00:01:00;02, but
// 00:09:59;29 by 00:10:00;00. Ten minutes therefore hold 10 * 60 * 30 - 9 * 2 = 17982 frames. At
// 59.94 fps four labels are skipped. The cases also cover the wrap at midnight and 23.976 counting
// 24 labels a second.
TEST(BrawClipTimecode, CountsFramesIncludingDropFrame) {
  struct Case {
    float fps;
    bool drop;
    brawclip::Timecode start;
    uint64_t frame;
    const char* want;
  } cases[] = {
      {24, false, {1, 0, 0, 0}, 0, "01:00:00:00"},
      {24, false, {0, 59, 59, 23}, 1, "01:00:00:00"},
      {25, false, {23, 59, 59, 24}, 1, "00:00:00:00"},
      {23.976f, false, {0, 0, 0, 0}, 24, "00:00:01:00"},
      {29.97f, true, {0, 0, 59, 29}, 1, "00:01:00;02"},
      {29.97f, true, {0, 9, 59, 29}, 1, "00:10:00;00"},
      {29.97f, true, {0, 0, 0, 0}, 17982, "00:10:00;00"},
      {59.94f, true, {0, 0, 59, 59}, 1, "00:01:00;04"},
      {25, true, {0, 0, 59, 24}, 1, "00:01:00;00"},  // no labels to drop at 25
      {0, false, {0, 0, 0, 0}, 61, "00:01:01:00"},    // no rate: one frame a second
  };
  for (const Case& c : cases) {
    brawclip::ClipOptions o;
    o.fps = c.fps;
    o.drop_frame = c.drop;
    o.start = c.start;
    // The flag given to timecode_text chooses the semicolon before the frames, which is why the 25
    // fps case shows one although no label is skipped.
    EXPECT_EQ(brawclip::timecode_text(brawclip::timecode_at(o, c.frame), c.drop), c.want)
        << c.fps << " frame " << c.frame;
  }
}

// Sizes are samples times channels times bytes per sample: 96000 * 2 * 3 = 576000, and 10 * 1 * 2
// = 20. The remaining cases each take away one thing, be it the samples, the bit depth, the
// channels or the sound itself, and must give no bytes.
TEST(BrawClipSound, IsAnAudibleToneOfTheRightSize) {
  struct Case {
    brawclip::Sound sound;
    size_t bytes;
  } cases[] = {{{true, 2, 24, 48000, 96000}, 576000},
               {{true, 1, 16, 44100, 10}, 20},
               {{true, 2, 16, 48000, 0}, 0},
               {{true, 2, 0, 48000, 100}, 0},
               {{true, 0, 16, 48000, 100}, 0},
               {{false, 2, 16, 48000, 100}, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(brawclip::sound_bytes(c.sound, 0, c.sound.samples).size(), c.bytes);
  }
  // One second of 16-bit mono: 440 Hz, so 880 sign changes, at a quarter of full scale.
  const brawclip::Sound mono{true, 1, 16, 48000, 48000};
  const brawclip::Bytes pcm = brawclip::sound_bytes(mono, 0, 48000);
  int crossings = 0, peak = 0, previous = 0;
  for (size_t i = 0; i < pcm.size(); i += 2) {
    // Samples are little-endian; the conversion to int16_t brings back the sign, so the bytes FB
    // FF read as -5.
    const int v = int16_t(pcm[i] | pcm[i + 1] << 8);
    peak = std::max(peak, std::abs(v));
    // Zero counts as positive, so a sample that lands exactly on zero does not add a crossing of
    // its own. The first sample has no predecessor to compare with.
    if (i > 0 && (v >= 0) != (previous >= 0)) ++crossings;
    previous = v;
  }
  // The tolerance of 2 allows for crossings that fall at either end of the second.
  EXPECT_NEAR(crossings, 880, 2);
  EXPECT_NEAR(peak, 32767 / 4, 2);
  // Slices join seamlessly: the writer writes long sound a second at a time.
  const brawclip::Bytes head = brawclip::sound_bytes(mono, 0, 1000);
  // The second argument is the first sample and the third the count. The tone's phase has to
  // follow from the absolute sample number; restarting it for each slice would break the join at
  // sample 1000.
  const brawclip::Bytes tail = brawclip::sound_bytes(mono, 1000, 47000);
  brawclip::Bytes joined = head;
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(joined, pcm);
}

TEST(BrawClipFile, WritesTheFileItBuildsAndCutsWhatIsAsked) {
  tavro::testsupport::TempDir dir("brawclip");
  brawclip::ClipOptions o;
  o.frames = 3;
  o.sound = {true, 2, 16, 8000, 800};
  brawclip::Bytes memory;
  brawclip::ClipSummary sm, sf;
  std::string error;
  ASSERT_TRUE(brawclip::build_clip(o, &memory, &error, &sm)) << error;
  ASSERT_TRUE(brawclip::write_clip(dir / "a.braw", o, &error, &sf)) << error;
  const std::string file = tavro::testsupport::read_file(dir / "a.braw");
  // Building in memory and writing to disk must agree byte for byte, so the other tests can check
  // clips in memory and still speak for the files.
  EXPECT_EQ(file, std::string(memory.begin(), memory.end()));
  // 800 samples of 2 channels at 2 bytes each make 3200 bytes.
  EXPECT_EQ(sf.sound_bytes, 3200u);
  EXPECT_EQ(std::memcmp(file.data(), "TVBRAW01", 8), 0);
  // The count is taken off the end of the finished file; everything before the cut stays as it
  // was.
  o.truncate = 100;
  ASSERT_TRUE(brawclip::write_clip(dir / "b.braw", o, &error, &sf)) << error;
  EXPECT_EQ(tavro::testsupport::read_file(dir / "b.braw"), file.substr(0, file.size() - 100));
  EXPECT_FALSE(brawclip::write_clip(dir / "no/such/folder.braw", o, &error));
  // Zero is outside the accepted quality range, and the message has to name the option at fault.
  o.quality = 0;
  EXPECT_FALSE(brawclip::write_clip(dir / "c.braw", o, &error));
  EXPECT_NE(error.find("quality"), std::string::npos);
}

TEST(BrawClipCli, ParsesOptions) {
  const char* argv[] = {"brawclip-write", "out.braw", "--size", "6144x3240", "--frames", "3",
                        "--fps", "29.97", "--drop-frame", "--timecode", "10:00:00:00",
                        "--camera", "URSA", "--meta", "iso=u32:800", "--meta", "wb=s16:-5",
                        "--meta", "raw=42:0aff", "--meta", "crop=array:1,2", "--sound",
                        "2,24,48000,96000", "--distinct", "2", "--bad-frame", "1",
                        "--declare-meta-count", "9", "--quiet"};
  // std::size counts the program name too, as argc does.
  brawclip::CliArgs args;
  std::string error;
  ASSERT_TRUE(brawclip::parse_cli_args(int(std::size(argv)), argv, &args, &error)) << error;
  const brawclip::ClipOptions& c = args.clip;
  EXPECT_EQ(args.path, "out.braw");
  EXPECT_EQ(c.width, 6144u);
  EXPECT_EQ(c.height, 3240u);
  EXPECT_EQ(c.frames, 3u);
  EXPECT_FLOAT_EQ(c.fps, 29.97f);
  EXPECT_TRUE(c.drop_frame);
  EXPECT_EQ(c.start.hours, 10);
  EXPECT_EQ(c.camera, "URSA");
  ASSERT_EQ(c.metadata.size(), 4u) << "the first --meta replaces the defaults";
  // Index 1 is the second --meta, "wb=s16:-5". As a 16-bit number -5 is FFFB, stored low byte
  // first as FB FF.
  EXPECT_EQ(c.metadata[1].type, brawclip::kS16);
  EXPECT_EQ(c.metadata[1].value, (brawclip::Bytes{0xFB, 0xFF}));
  // A type given as a plain number is kept as it is, and its value is read as hex digits, two to a
  // byte.
  EXPECT_EQ(c.metadata[2].type, 42u);
  EXPECT_EQ(c.metadata[2].value, (brawclip::Bytes{0x0A, 0xFF}));
  EXPECT_EQ(c.metadata[3].type, brawclip::kArray);
  EXPECT_TRUE(c.sound.present);
  EXPECT_EQ(c.sound.samples, 96000u);
  EXPECT_EQ(c.distinct, 2u);
  EXPECT_EQ(c.bad_frames.count(1), 1u);
  EXPECT_EQ(c.declared_meta_count, 9u);
  EXPECT_TRUE(args.quiet);
}

TEST(BrawClipCli, RefusesBadOptions) {
  // Each command line has one fault: no path, two paths, a size without a height, a negative
  // count, a rate that is no number, a timecode with three fields, 256 in an unsigned byte,
  // metadata without a value, an odd number of hex digits, sound with three of its four fields, an
  // option without its value, and an unknown option.
  const std::vector<std::vector<const char*>> cases = {
      {"brawclip-write"},
      {"brawclip-write", "a", "b"},
      {"brawclip-write", "a", "--size", "64"},
      {"brawclip-write", "a", "--frames", "-1"},
      {"brawclip-write", "a", "--fps", "fast"},
      {"brawclip-write", "a", "--timecode", "1:2:3"},
      {"brawclip-write", "a", "--meta", "iso=u8:256"},
      {"brawclip-write", "a", "--meta", "iso"},
      {"brawclip-write", "a", "--meta", "raw=42:abc"},
      {"brawclip-write", "a", "--sound", "2,24,48000"},
      {"brawclip-write", "a", "--quality"},
      {"brawclip-write", "a", "--colour", "red"},
  };
  for (const auto& argv : cases) {
    brawclip::CliArgs args;
    // A fresh string for each case, so a message left by an earlier one cannot satisfy the check
    // below.
    std::string error;
    EXPECT_FALSE(brawclip::parse_cli_args(int(argv.size()), argv.data(), &args, &error))
        << argv.back();
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
