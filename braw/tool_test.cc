// Unit tests of tavro-braw's own decisions: the framework search, the resolution
// scale, the WAV header, metadata values, cfstr and the sound loop's handling of
// what an SDK reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "braw/audio.h"
#include "braw/frames.h"
#include "braw/info.h"
#include "braw/library_search.h"
#include "braw/sdk.h"
#include "braw/wav.h"
#include "tools/testsupport/temp_dir.h"

namespace {

using tavro::testsupport::read_all;
using tavro::testsupport::TempDir;

// Pins the search order: the folder given first, then three derived from the program's path, then
// the two fixed ones. A null argument adds no entry, unlike an empty one, so two nulls leave just
// the fixed folders.
TEST(LibrarySearch, CandidatesInOrder) {
  using V = std::vector<std::string>;
  const std::string player = braw::kPlayerFrameworks;
  const std::string resolve = braw::kResolveFrameworks;
  EXPECT_EQ(braw::library_candidates("/sdk", "/app/bin/tavro-braw"),
            (V{"/sdk", "/app/bin", "/app/bin/../Frameworks", "/app/bin/Frameworks", player,
               resolve}));
  // Set but empty stays in the list (the search skips it), so the executable's
  // folder is the first one looked at.
  EXPECT_EQ(braw::library_candidates("", "/app/bin/tavro-braw"),
            (V{"", "/app/bin", "/app/bin/../Frameworks", "/app/bin/Frameworks", player,
               resolve}));
  // A path without a slash is its own folder.
  EXPECT_EQ(braw::library_candidates(nullptr, "tavro-braw"),
            (V{"tavro-braw", "tavro-braw/../Frameworks", "tavro-braw/Frameworks", player,
               resolve}));
  EXPECT_EQ(braw::library_candidates(nullptr, nullptr), (V{player, resolve}));
}

// Works on real folders because the search looks at the disk: the first listed folder with an
// entry of the framework's name is the result. Swapping bin and player between the first two calls
// shows that the order of the list decides.
TEST(LibrarySearch, FirstFolderHoldingTheFrameworkWins) {
  const TempDir dir("braw-search");
  ASSERT_FALSE(dir.path().empty());
  const std::string bin = dir / "bin";
  const std::string player = dir / "player";
  const std::string file_only = dir / "file";
  const std::string empty = dir / "empty";
  for (const std::string& d : {bin, player, file_only, empty}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bin + "/BlackmagicRawAPI.framework").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((player + "/BlackmagicRawAPI.framework").c_str(), 0755), 0);
  // Any kind of object will do, a plain file too.
  FILE* f = std::fopen((file_only + "/BlackmagicRawAPI.framework").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The executable's folder comes before the player's, as library_candidates
  // orders them.
  EXPECT_EQ(braw::find_library_folder({"", empty, bin, player}), bin);
  EXPECT_EQ(braw::find_library_folder({empty, player, bin}), player);
  EXPECT_EQ(braw::find_library_folder({empty, file_only}), file_only);
  // An empty entry, a folder without the framework and a missing folder are all passed over, which
  // leaves no result.
  EXPECT_EQ(braw::find_library_folder({"", empty, dir / "absent"}), std::nullopt);
}

// A scale fits when both clip sides, shifted right by 3, 2, 1 or 0, are at least the requested
// ones. 6144x3240 at an eighth is 768x405, so asking for 769 or 406 moves on to a quarter,
// 1536x810. When even the full size is too small, as for a width of 8000, full is still the
// answer.
TEST(Scale, SmallestThatHoldsTheRequestedSize) {
  struct Case {
    uint32_t width, height, w, h;
    uint32_t scale;
  };
  const Case cases[] = {
      {6144, 3240, 768, 405, blackmagicRawResolutionScaleEighth},
      {6144, 3240, 769, 405, blackmagicRawResolutionScaleQuarter},
      {6144, 3240, 768, 406, blackmagicRawResolutionScaleQuarter},
      {6144, 3240, 1536, 810, blackmagicRawResolutionScaleQuarter},
      {6144, 3240, 3072, 1620, blackmagicRawResolutionScaleHalf},
      {6144, 3240, 3073, 1620, blackmagicRawResolutionScaleFull},
      {6144, 3240, 8000, 100, blackmagicRawResolutionScaleFull},
      {15, 15, 2, 2, blackmagicRawResolutionScaleQuarter},  // 15 >> 3 is 1, 15 >> 2 is 3
      {3, 3, 2, 2, blackmagicRawResolutionScaleFull},       // 3 >> 1 is 1
      {16, 16, 2, 2, blackmagicRawResolutionScaleEighth},
      {0, 0, 2, 2, blackmagicRawResolutionScaleFull},  // size queries failed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(braw::choose_scale(c.width, c.height, c.w, c.h), c.scale)
        << c.width << "x" << c.height << " to " << c.w << "x" << c.h;
  }
}

// Reads a number back lowest byte first, without help from the code under test. The top byte is
// widened before its shift because 128 or more shifted by 24 does not fit a signed int.
uint32_t le32(const std::array<uint8_t, 44>& h, size_t at) {
  return h[at] | h[at + 1] << 8 | h[at + 2] << 16 | uint32_t{h[at + 3]} << 24;
}
uint32_t le16(const std::array<uint8_t, 44>& h, size_t at) { return h[at] | h[at + 1] << 8; }

// First row worked through: 2 channels x 24 / 8 bytes is a block of 6, times 96000 frames is
// 576000 data bytes, plus 36 is the RIFF size 576036, and 48000 x 6 is the byte rate 288000.
TEST(WavHeader, FieldsAndArithmetic) {
  struct Case {
    uint32_t channels, rate, bits;
    uint64_t samples;
    uint32_t riff, byte_rate, block_align, data;
  };
  // At 6 bytes a frame, 715827882 frames make 4294967292 bytes, which fits 32 bits while the RIFF
  // size, 36 higher, does not; one more frame caps both. In the last row the block align is 65537
  // x 4 = 262148, of which 16 bits keep 4.
  const Case cases[] = {
      {2, 48000, 24, 96000, 576036, 288000, 6, 576000},
      {1, 44100, 16, 0, 36, 88200, 2, 0},
      {6, 48000, 16, 1, 48, 576000, 12, 12},
      {2, 48000, 12, 10, 56, 96000, 2, 20},  // bits / 8 is an integer division
      // Sizes past 32 bits are capped, never wrapped.
      {2, 48000, 24, 715827882, 0xFFFFFFFF, 288000, 6, 4294967292u},
      {2, 48000, 24, 715827883, 0xFFFFFFFF, 288000, 6, 0xFFFFFFFF},
      {64, 48000, 24, UINT64_MAX, 0xFFFFFFFF, 9216000, 192, 0xFFFFFFFF},
      // The byte rate is 32-bit arithmetic; the 16-bit fields keep their low bits.
      {65537, 0xFFFFFFFF, 32, 0, 36, 0xFFFFFFFFu * 65537u * 4u, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) +
                 " bits, " + std::to_string(c.samples) + " samples");
    const auto h = braw::wav_header(c.channels, c.rate, c.bits, c.samples);
    EXPECT_EQ(std::memcmp(&h[0], "RIFF", 4), 0);
    EXPECT_EQ(le32(h, 4), c.riff);
    EXPECT_EQ(std::memcmp(&h[8], "WAVEfmt ", 8), 0);
    EXPECT_EQ(le32(h, 16), 16u);
    EXPECT_EQ(le16(h, 20), 1u);
    EXPECT_EQ(le16(h, 22), c.channels & 0xFFFF);
    EXPECT_EQ(le32(h, 24), c.rate);
    EXPECT_EQ(le32(h, 28), c.byte_rate);
    EXPECT_EQ(le16(h, 32), c.block_align);
    EXPECT_EQ(le16(h, 34), c.bits);
    EXPECT_EQ(std::memcmp(&h[36], "data", 4), 0);
    EXPECT_EQ(le32(h, 40), c.data);
  }
}

// Each row fills the member that belongs to its type code; the integer rows use extremes, where a
// wrong width or sign would show in the text.
TEST(MetadataValue, WrittenByTypeCode) {
  struct Case {
    Variant value;
    const char* text;  // null: left out
  };
  auto v = [](uint32_t type) {
    Variant value{};
    value.vt = type;
    return value;
  };
  std::vector<Case> cases;
  Variant x = v(blackmagicRawVariantTypeU8);
  x.uiVal8 = 255;
  cases.push_back({x, "255"});
  x = v(blackmagicRawVariantTypeS16);
  x.iVal16 = -32768;
  cases.push_back({x, "-32768"});
  x = v(blackmagicRawVariantTypeU16);
  x.uiVal16 = 65535;
  cases.push_back({x, "65535"});
  x = v(blackmagicRawVariantTypeS32);
  x.intVal = INT32_MIN;
  cases.push_back({x, "-2147483648"});
  x = v(blackmagicRawVariantTypeU32);
  x.uintVal = UINT32_MAX;
  cases.push_back({x, "4294967295"});
  x = v(blackmagicRawVariantTypeFloat32);
  // Floats are expected with at most six significant digits, hence 1.23457e+06 for 1234567. JSON
  // has no NaN or infinity, so those are written as null rather than left out. push_back copies x,
  // so these rows can share it and change just fltVal.
  x.fltVal = 180.0f;
  cases.push_back({x, "180"});
  x.fltVal = 23.976f;
  cases.push_back({x, "23.976"});
  x.fltVal = 1234567.0f;
  cases.push_back({x, "1.23457e+06"});
  x.fltVal = std::numeric_limits<float>::quiet_NaN();
  cases.push_back({x, "null"});
  x.fltVal = -std::numeric_limits<float>::infinity();
  cases.push_back({x, "null"});
  x = v(blackmagicRawVariantTypeString);
  // A null string still counts as a value and becomes an empty JSON string.
  x.bstrVal = nullptr;
  cases.push_back({x, "\"\""});
  // Type codes that must be left out; the payload is set to show that a plausible number does not
  // change that.
  for (uint32_t type : {0u, 8u, 9u, 10u, 0xFFFFFFFFu}) {
    x = v(type);
    x.dblVal = 2.5;
    cases.push_back({x, nullptr});
  }
  for (const Case& c : cases) {
    // Starting with other text shows that a written value replaces it instead of being appended.
    std::string text = "unchanged";
    const bool written = braw::format_value(c.value, &text);
    SCOPED_TRACE("type " + std::to_string(c.value.vt));
    if (c.text == nullptr) {
      EXPECT_FALSE(written);
    } else {
      EXPECT_TRUE(written);
      EXPECT_EQ(text, c.text);
    }
  }
}

// One text combines quotes, a backslash, control characters, a two-byte letter and an embedded
// NUL. The NUL is added as a one-character std::string because a literal would end there, and the
// explicit byte count carries it into the CFString.
TEST(MetadataValue, TextsAreEscapedUpToTheirFirstNul) {
  const std::string raw = std::string("say \"hi\"\\\n\t\xc3\xa9") + std::string(1, '\0') + "gone";
  const braw::OwnedString text(CFStringCreateWithBytes(
      nullptr, reinterpret_cast<const uint8_t*>(raw.data()), static_cast<CFIndex>(raw.size()),
      kCFStringEncodingUTF8, 0));
  ASSERT_NE(text.get(), nullptr);
  EXPECT_EQ(braw::cfstr(text.get()), "say \"hi\"\\\n\t\xc3\xa9");
  Variant value{};
  value.vt = blackmagicRawVariantTypeString;
  // No reference is added here: `text` keeps ownership and has to outlive the uses of `value`.
  value.bstrVal = text.get();
  std::string out;
  ASSERT_TRUE(braw::format_value(value, &out));
  EXPECT_EQ(out, "\"say \\\"hi\\\"\\\\\\u000a\\u0009\xc3\xa9\"");
  EXPECT_EQ(braw::cfstr(nullptr), "");
}

// An SDK's sound interface reporting what each test asks, one chunk after another.
class FakeAudio final : public IBlackmagicRawClipAudio {
 public:
  // One scripted answer to GetAudioSamples. The counts are claims and may exceed what was asked
  // for or what the buffer holds.
  struct Read {
    HRESULT status;
    uint32_t frames, bytes;  // reported
  };
  FakeAudio(uint32_t bits, uint32_t channels, uint32_t rate, uint64_t samples,
            std::vector<Read> reads)
      : bits_(bits), channels_(channels), rate_(rate), samples_(samples), reads_(std::move(reads)) {}

  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constant because the tests keep this object on the stack: a release must never
  // delete it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetAudioFormat(uint32_t* format) override {
    *format = 0;
    return S_OK;
  }
  HRESULT GetAudioBitDepth(uint32_t* v) override { return put(v, bits_); }
  HRESULT GetAudioChannelCount(uint32_t* v) override { return put(v, channels_); }
  HRESULT GetAudioSampleRate(uint32_t* v) override { return put(v, rate_); }
  HRESULT GetAudioSampleCount(uint64_t* v) override {
    *v = samples_;
    return S_OK;
  }
  // Answers the n-th call with the n-th scripted read. The call is logged first, so failing calls
  // are counted too; once the script is used up, the answer is E_FAIL and the counts stay
  // untouched.
  HRESULT GetAudioSamples(int64_t first, void* buffer, uint32_t size, uint32_t max,
                          uint32_t* frames, uint32_t* bytes) override {
    calls.push_back({first, size, max});
    if (calls.size() > reads_.size()) return E_FAIL;
    // The fill below takes the smaller of size and claim, so a claim of kBuffer + 1 bytes does not
    // write past the caller's buffer.
    const Read& r = reads_[calls.size() - 1];
    // Fill what the buffer holds, whatever is reported.
    std::memset(buffer, 0x40 + static_cast<int>(calls.size()), std::min(size, r.bytes));
    *frames = r.frames;
    *bytes = r.bytes;
    return r.status;
  }

  struct Call {
    int64_t first;
    uint32_t size, max;
  };
  // Public so that tests can check where each read started and how much it asked for.
  std::vector<Call> calls;

 private:
  static HRESULT put(uint32_t* out, uint32_t v) {
    *out = v;
    return S_OK;
  }
  uint32_t bits_, channels_, rate_;
  uint64_t samples_;
  std::vector<Read> reads_;
};

// 100000 frames arrive as 48000 + 48000 + 4000, that is 2 x 288000 + 24000 = 600000 bytes. A read
// of zero frames ends the run normally, while a failed read or an impossible count gives status 8;
// what earlier chunks wrote stays in the output.
TEST(SoundLoop, ChunksThroughOneBufferAndDistrustsCountsThatDoNotFit) {
  constexpr uint32_t kBuffer = 2 * 3 * 48000;  // 2 channels of 24 bits
  struct Case {
    const char* why;
    uint64_t samples;
    std::vector<FakeAudio::Read> reads;
    int status;
    size_t data_bytes;  // written after the header
    size_t calls;
  };
  const Case cases[] = {
      {"two full chunks and a part", 100000,
       {{S_OK, 48000, kBuffer}, {S_OK, 48000, kBuffer}, {S_OK, 4000, 24000}}, 0,
       2 * kBuffer + 24000, 3},
      {"no more sound before the count", 100000, {{S_OK, 48000, kBuffer}, {S_OK, 0, 0}}, 0,
       kBuffer, 2},
      {"no samples: the header alone", 0, {}, 0, 0, 0},
      {"a read fails", 100000, {{S_OK, 48000, kBuffer}, {E_FAIL, 0, 0}}, 8, kBuffer, 2},
      {"more frames than asked for", 100000, {{S_OK, 48001, kBuffer}}, 8, 0, 1},
      {"more bytes than the buffer", 100000, {{S_OK, 48000, kBuffer + 1}}, 8, 0, 1},
      {"both far beyond", 100000, {{S_OK, UINT32_MAX, UINT32_MAX}}, 8, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeAudio audio(24, 2, 48000, c.samples, c.reads);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(braw::write_wav(&audio, out, err), c.status);
    const std::string written = read_all(out);
    // A failed read is reported by the status alone, with no message.
    EXPECT_EQ(read_all(err), "");
    ASSERT_GE(written.size(), 44u);
    // The header states the declared sample count even when less sound follows: for 100000 frames
    // it says 600000 bytes, though some rows deliver 288000 or none.
    const auto header = braw::wav_header(2, 48000, 24, c.samples);
    EXPECT_EQ(written.substr(0, 44), std::string(header.begin(), header.end()));
    EXPECT_EQ(written.size() - 44, c.data_bytes);
    ASSERT_EQ(audio.calls.size(), c.calls);
    int64_t position = 0;
    for (const FakeAudio::Call& call : audio.calls) {
      // The last read asks for a full buffer as well: the third call starts at frame 96000 and
      // requests 48000 with 4000 left.
      EXPECT_EQ(call.first, position);
      EXPECT_EQ(call.size, kBuffer);
      EXPECT_EQ(call.max, 48000u);
      position += 48000;
    }
    std::fclose(out);
    std::fclose(err);
  }
}

// These formats are refused before the header is written. 22370 channels x 4 bytes x 48000 frames
// is 4295040000, just over the 32-bit limit of 4294967295, while 22369 channels would fit. The
// last row's product exceeds even 64 bits, so a check made after a wrapping multiplication could
// miss it.
TEST(SoundLoop, FormatsWithoutSoundOrWithoutAUsableBuffer) {
  struct Case {
    uint32_t bits, channels, rate;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {0, 2, 48000, 7, "tavro-braw: no sound in this clip\n"},
      {24, 0, 48000, 7, "tavro-braw: no sound in this clip\n"},
      {24, 2, 0, 7, "tavro-braw: no sound in this clip\n"},
      // 48,000 frames of these would not fit the SDK's 32-bit buffer size.
      {32, 22370, 48000, 8, ""},
      {UINT32_MAX, UINT32_MAX, 48000, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " channels");
    // The scripted read would succeed, so an empty call log proves that the format alone stopped
    // the run.
    FakeAudio audio(c.bits, c.channels, c.rate, 1000, {{S_OK, 1000, 1000}});
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    EXPECT_EQ(braw::write_wav(&audio, out, err), c.status);
    EXPECT_EQ(read_all(out), "");  // not even a header
    EXPECT_EQ(read_all(err), c.err);
    EXPECT_TRUE(audio.calls.empty());
    std::fclose(out);
    std::fclose(err);
  }
}

TEST(SoundLoop, AClosedReaderEndsTheRunWithStatus6) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // With the default action, writing to a pipe without a reader would kill the test process;
  // ignored, the write fails with an error that can be turned into a status. The setting outlasts
  // this test.
  signal(SIGPIPE, SIG_IGN);
  FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  FILE* err = std::tmpfile();
  FakeAudio audio(16, 1, 48000, 10, {{S_OK, 10, 20}});
  // The 44-byte header and 20 bytes of sound can fit in stdio's buffer, so the failure has to
  // surface within write_wav, not at the fclose below.
  EXPECT_EQ(braw::write_wav(&audio, out, err), 6);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
