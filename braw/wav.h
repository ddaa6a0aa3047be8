// The 44-byte WAV header the `audio` command writes ahead of the clip's PCM data.
#ifndef TAVRO_BRAW_WAV_H_
#define TAVRO_BRAW_WAV_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace braw {

inline constexpr size_t kWavHeaderSize = 44;

// The data size of `sample_frames` frames of `channels` channels at `bits` bits
// (bits / 8 bytes a sample, integer division): 64-bit, saturating instead of
// wrapping for counts no clip can hold.
uint64_t wav_data_size(uint64_t sample_frames, uint32_t channels, uint32_t bits);

// A canonical integer-PCM header, all numbers little-endian: RIFF size the
// smaller of data size + 36 and 0xFFFFFFFF, data size capped at 0xFFFFFFFF,
// byte rate rate x channels x (bits / 8) in 32-bit arithmetic, block align
// channels x (bits / 8) and the channel count and bit depth in their 16-bit
// fields.
std::array<uint8_t, kWavHeaderSize> wav_header(uint32_t channels, uint32_t sample_rate,
                                               uint32_t bits, uint64_t sample_frames);

}  // namespace braw

#endif  // TAVRO_BRAW_WAV_H_
