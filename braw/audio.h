// The `audio` command: the clip's sound as a WAV stream on stdout.
#ifndef TAVRO_BRAW_AUDIO_H_
#define TAVRO_BRAW_AUDIO_H_

#include <cstdint>
#include <cstdio>

#include "BlackmagicRawAPI.h"

namespace braw {

// A clip's sound format; each value stays 0 when its query fails.
struct SoundFormat {
  uint32_t bits = 0;
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  uint64_t samples = 0;  // sample frames
};
SoundFormat sound_format(IBlackmagicRawClipAudio* audio);

// Sample frames asked for per read, and the most one read may deliver.
inline constexpr uint32_t kChunkFrames = 48000;

// Writes the WAV header and then every sample frame of `audio` to `out`, read in
// chunks of at most kChunkFrames sample frames through one reused buffer. Returns
// 0 (every sample written, or the SDK had no more), 7 after
// "tavro-braw: no sound in this clip\n" on `err` when the bit depth, channel count
// or sample rate is 0, 8 when a read fails or reports more than the buffer holds,
// or when no buffer can hold a chunk (nothing written then), 6 when `out` takes
// less than it is given.
int write_wav(IBlackmagicRawClipAudio* audio, FILE* out, FILE* err);

// Runs `audio` on `clip`; returns the exit status (0, 3, 4, 6, 7 or 8).
int cmd_audio(const char* clip);

}  // namespace braw

#endif  // TAVRO_BRAW_AUDIO_H_
