// tavro-braw audio, run as the host runs it: the WAV stream read back by Python's
// wave module and by sox, the chunked reads, and every way a clip's sound can be
// missing, empty or unreadable.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "braw/tool_fixture.h"

namespace {

using brawtest::Env;
using brawtest::Result;
using brawtest::TempDir;

// Goes from the highest byte down, so the lowest ends up in the low bits: 24 CA 08 00 (hex) gives
// 0x0008CA24, or 576036. The cast keeps bytes of 0x80 and above from being sign-extended where
// char is signed. The caller makes sure that at + 3 lies inside the string.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}
uint32_t le16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8;
}

// Each test gets its own fixture object, and so its own dir_. The pictures are tiny because only
// the sound is checked.
class Audio : public ::testing::Test {
 protected:
  // Calls with the same name write to the same path, so a test that needs several clips side by
  // side names each one.
  std::string clip(const brawclip::Sound& sound, const std::string& name = "clip.braw") {
    brawclip::ClipOptions o;
    o.width = 32;
    o.height = 32;
    o.frames = 2;
    o.threads = 1;
    o.sound = sound;
    const std::string path = dir_ / name;
    brawtest::write_clip(path, o);
    return path;
  }
  // Zeros are passed on as given: a clip can have sound and still lack a bit depth, channels, a
  // rate or sample frames. A default Sound{} stands for no sound at all.
  static brawclip::Sound sound(uint32_t channels, uint32_t bits, uint32_t rate, uint64_t samples) {
    brawclip::Sound s;
    s.present = true;
    s.channels = channels;
    s.bits = bits;
    s.rate = rate;
    s.samples = samples;
    return s;
  }
  TempDir dir_{"braw-audio"};
  std::string trace_ = dir_ / "trace";
};

// The expected sizes follow from the format: 2 channels of 3 bytes make 6 bytes per sample frame,
// and 96,000 of those make 576,000 bytes of data after the 44-byte header.
TEST_F(Audio, TwoChannelsOf24BitsIn48000FrameChunks) {
  const brawclip::Sound s = sound(2, 24, 48000, 96000);
  const Result r = brawtest::run_tool({"audio", clip(s)}, {}, trace_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Stops the test here on a wrong size, since the checks below index into the header.
  ASSERT_EQ(r.out.size(), 44u + 576000u);
  EXPECT_EQ(r.out.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8 leading bytes: 44 + 576,000 - 8.
  EXPECT_EQ(le32(r.out, 4), 576036u);
  EXPECT_EQ(r.out.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(r.out, 16), 16u);
  EXPECT_EQ(le16(r.out, 20), 1u);       // integer PCM
  EXPECT_EQ(le16(r.out, 22), 2u);       // channels
  EXPECT_EQ(le32(r.out, 24), 48000u);   // sample rate
  EXPECT_EQ(le32(r.out, 28), 288000u);  // byte rate
  EXPECT_EQ(le16(r.out, 32), 6u);       // block align
  EXPECT_EQ(le16(r.out, 34), 24u);      // bits
  EXPECT_EQ(r.out.substr(36, 4), "data");
  EXPECT_EQ(le32(r.out, 40), 576000u);
  const brawclip::Bytes pcm = brawclip::sound_bytes(s, 0, 96000);
  EXPECT_TRUE(r.out.compare(44, std::string::npos, reinterpret_cast<const char*>(pcm.data()),
                            pcm.size()) == 0);
  // Two reads of 48,000 sample frames (288,000 bytes) through one buffer.
  EXPECT_EQ(brawtest::trace_lines(trace_, "audio-samples"),
            (std::vector<std::string>{
                "audio-samples first=0 buffer=288000 max=48000 frames=48000 status=0x00000000",
                "audio-samples first=48000 buffer=288000 max=48000 frames=48000 status=0x00000000"}));
}

TEST_F(Audio, PythonsWaveModuleAndSoxReadTheStream) {
  struct Case {
    uint32_t channels, bits, rate;
    uint64_t samples;
  };
  // The lengths fall differently on the 48,000-frame chunks: 96,000 is two full reads, 100,001
  // ends in a read of 4,001, 48,000 is exactly one, and the last clip is a single sample frame of
  // 6 bytes.
  const Case cases[] = {{2, 24, 48000, 96000}, {1, 16, 44100, 100001}, {6, 16, 48000, 48000},
                        {2, 24, 96000, 1}};
  for (const Case& c : cases) {
    const brawclip::Sound s = sound(c.channels, c.bits, c.rate, c.samples);
    SCOPED_TRACE(std::to_string(c.channels) + " channels of " + std::to_string(c.bits) + " bits");
    const Result r = brawtest::run_tool({"audio", clip(s)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string wav = dir_ / "sound.wav";
    brawtest::write_text(wav, r.out);
    const std::string pcm = dir_ / "sound.pcm";
    const brawclip::Bytes expected = brawclip::sound_bytes(s, 0, c.samples);
    brawtest::write_text(pcm, std::string(expected.begin(), expected.end()));
    // The format is printed before the assert, so it can be compared even when the samples differ;
    // a failed assert then shows as a non-zero status with its traceback in py.err.
    const Result py = tavro::testsupport::run(
        "/usr/bin/python3",
        {"-c",
         "import sys, wave\n"
         "w = wave.open(sys.argv[1], 'rb')\n"
         "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\n"
         "assert w.readframes(w.getnframes()) == open(sys.argv[2], 'rb').read()\n",
         wav, pcm});
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, std::to_string(c.channels) + " " + std::to_string(c.bits / 8) + " " +
                          std::to_string(c.rate) + " " + std::to_string(c.samples) + "\n");

    if (access("/usr/bin/sox", X_OK) != 0) continue;  // sox is in scripts/packages.txt
    const Result info = tavro::testsupport::run("/usr/bin/soxi", {"-c", wav});
    EXPECT_EQ(info.out, std::to_string(c.channels) + "\n") << info.err;
    EXPECT_EQ(tavro::testsupport::run("/usr/bin/soxi", {"-s", wav}).out,
              std::to_string(c.samples) + "\n");
    EXPECT_EQ(tavro::testsupport::run("/usr/bin/soxi", {"-b", wav}).out,
              std::to_string(c.bits) + "\n");
    // Decoded to raw signed PCM again, sox gives back exactly the clip's samples.
    const std::string raw = dir_ / "sox.raw";
    const Result convert = tavro::testsupport::run(
        "/usr/bin/sox", {wav, "-t", "raw", "-e", "signed-integer", "-L", raw});
    EXPECT_EQ(convert.status, 0) << convert.err;
    // sox can warn on stderr and still end with status 0, so the status alone would not show a
    // doubtful header.
    EXPECT_EQ(convert.err, "");
    EXPECT_TRUE(brawtest::read_file(raw) == brawtest::read_file(pcm));
  }
}

TEST_F(Audio, NoSoundEmptySoundAndUnreadableSound) {
  const std::string silent = clip(brawclip::Sound{}, "silent.braw");
  const std::string empty = clip(sound(2, 24, 48000, 0), "empty.braw");
  // 150,000 sample frames of 2 bytes are 300,000 bytes, read from frames 0, 48,000, 96,000 and
  // 144,000.
  const std::string tone = clip(sound(1, 16, 48000, 150000), "tone.braw");
  constexpr char kNoSound[] = "tavro-braw: no sound in this clip\n";
  struct Case {
    const char* why;
    std::string clip;
    Env env;
    int status;
    const char* err;
    size_t out;  // bytes written
  };
  // The header goes out before the first read, so a failed first read still leaves 44 bytes. When
  // the third read fails, two chunks of 96,000 bytes have followed it. Overreported counts are
  // refused before their chunk is written.
  const Case cases[] = {
      {"no sound interface", silent, {}, 7, kNoSound, 0},
      {"no bit depth", clip(sound(2, 0, 48000, 10), "nobits.braw"), {}, 7, kNoSound, 0},
      {"no channels", clip(sound(0, 24, 48000, 10), "nochannels.braw"), {}, 7, kNoSound, 0},
      {"no sample rate", clip(sound(2, 24, 0, 10), "norate.braw"), {}, 7, kNoSound, 0},
      {"no sample frames", empty, {}, 0, "", 44},
      {"the first read fails", tone, {"TAVRO_BRAWSDK_FAIL_AUDIO_FROM=0"}, 8, "", 44},
      {"the third read fails", tone, {"TAVRO_BRAWSDK_FAIL_AUDIO_FROM=96000"}, 8, "",
       44 + 2 * 96000},
      {"counts beyond the buffer", tone, {"TAVRO_BRAWSDK_AUDIO_OVERREPORT=1"}, 8, "", 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Result r = brawtest::run_tool({"audio", c.clip}, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.size(), c.out);
    // The header's size comes from the clip's sample count, not from what was read, so the runs
    // that fail at once still announce all 300,000 bytes. The empty clip announces none.
    if (c.out == 44) {
      EXPECT_EQ(r.out.substr(0, 4), "RIFF");
      EXPECT_EQ(le32(r.out, 4), c.status == 0 ? 36u : 36u + 300000u);
    }
  }
}

TEST_F(Audio, AReaderThatGoesAwayEndsTheRunWithStatus6) {
  // 10 minutes of sound: far more than a pipe holds.
  const std::string long_clip = clip(sound(2, 24, 48000, 48000ull * 600));
  brawtest::Child child = brawtest::spawn(brawtest::kProgram, {"audio", long_clip});
  ASSERT_GT(child.pid, 0);
  std::string head;
  // Takes the header and exactly the first chunk, so the tool is already streaming when the pipe
  // closes and a later write has to fail.
  EXPECT_TRUE(brawtest::read_exactly(child.out_fd, 44 + 288000, &head));
  close(child.out_fd);
  child.out_fd = -1;
  const Result r = brawtest::finish(child, 20);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
