#include "braw/audio.h"

#include <cstdlib>
#include <memory>

#include "braw/open_clip.h"
#include "braw/sdk.h"
#include "braw/wav.h"
#include "cliptool/args.h"
#include "cliptool/output.h"

namespace braw {
namespace {

constexpr char kNoSound[] = "tavro-braw: no sound in this clip\n";

}  // namespace

SoundFormat sound_format(IBlackmagicRawClipAudio* audio) {
  SoundFormat f;
  audio->GetAudioBitDepth(&f.bits);
  audio->GetAudioChannelCount(&f.channels);
  audio->GetAudioSampleRate(&f.sample_rate);
  audio->GetAudioSampleCount(&f.samples);
  return f;
}

int write_wav(IBlackmagicRawClipAudio* audio, FILE* out, FILE* err) {
  const SoundFormat f = sound_format(audio);
  if (f.bits == 0 || f.channels == 0 || f.sample_rate == 0) {
    std::fputs(kNoSound, err);
    return cliptool::kExitNoSound;
  }
  // The SDK takes the buffer's size as 32 bits; a format whose chunk does not fit
  // there (or in memory) cannot be read this way. Found before anything is written.
  const uint64_t buffer_size = uint64_t{f.channels} * (f.bits / 8) * kChunkFrames;
  if (buffer_size > UINT32_MAX) return cliptool::kExitSoundUnreadable;
  // calloc: the pages of a large buffer stay unmapped until the SDK fills them.
  const std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
      static_cast<uint8_t*>(std::calloc(buffer_size == 0 ? 1 : buffer_size, 1)), &std::free);
  if (!buffer) return cliptool::kExitSoundUnreadable;

  const auto header = wav_header(f.channels, f.sample_rate, f.bits, f.samples);
  if (!cliptool::write_fully(out, header.data(), header.size())) return cliptool::kExitShortWrite;
  int status = cliptool::kExitOk;
  for (uint64_t position = 0; position < f.samples;) {
    uint32_t frames_read = 0;
    uint32_t bytes_read = 0;
    if (audio->GetAudioSamples(static_cast<int64_t>(position), buffer.get(),
                               static_cast<uint32_t>(buffer_size), kChunkFrames, &frames_read,
                               &bytes_read) != S_OK) {
      status = cliptool::kExitSoundUnreadable;
      break;
    }
    if (frames_read == 0) break;
    // Counts beyond what was asked for or what the buffer holds are not to be
    // believed: writing that many bytes would read past the buffer.
    if (frames_read > kChunkFrames || bytes_read > buffer_size) {
      status = cliptool::kExitSoundUnreadable;
      break;
    }
    if (!cliptool::write_fully(out, buffer.get(), bytes_read)) {
      status = cliptool::kExitShortWrite;
      break;
    }
    position += frames_read;
  }
  if (std::fflush(out) != 0 && status == cliptool::kExitOk) status = cliptool::kExitShortWrite;
  return status;
}

int cmd_audio(const char* clip) {
  Opened opened;
  if (const int status = open_clip(clip, &opened); status != 0) return status;
  const Ref<IBlackmagicRawClipAudio> audio =
      query<IBlackmagicRawClipAudio>(opened.clip.get(), IID_IBlackmagicRawClipAudio);
  if (!audio) {
    std::fputs(kNoSound, stderr);
    return cliptool::kExitNoSound;
  }
  return write_wav(audio.get(), stdout, stderr);
}

}  // namespace braw
