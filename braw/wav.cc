/*
 * Builds the header in a zeroed array, storing numbers byte by byte so that the host's byte order
 * does not matter. The data size is computed in 64 bits and capped only when stored.
 */
#include "braw/wav.h"

#include <cstring>

namespace braw {
namespace {

void put_le(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint64_t wav_data_size(uint64_t sample_frames, uint32_t channels, uint32_t bits) {
  const uint64_t block = uint64_t{channels} * (bits / 8);
  // Dividing detects overflow without causing it; a zero block skips the division and gives 0.
  if (block != 0 && sample_frames > UINT64_MAX / block) return UINT64_MAX;
  return sample_frames * block;
}

std::array<uint8_t, kWavHeaderSize> wav_header(uint32_t channels, uint32_t sample_rate,
                                               uint32_t bits, uint64_t sample_frames) {
  const uint64_t data = wav_data_size(sample_frames, channels, bits);
  const uint32_t bytes_per_sample = bits / 8;
  std::array<uint8_t, kWavHeaderSize> h{};
  std::memcpy(&h[0], "RIFF", 4);
  // Compared before 36 is added, since a saturated size of UINT64_MAX would wrap to 35.
  put_le(&h[4], data > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu : static_cast<uint32_t>(data + 36), 4);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_le(&h[16], 16, 4);
  put_le(&h[20], 1, 2);  // integer PCM
  put_le(&h[22], channels, 2);
  put_le(&h[24], sample_rate, 4);
  put_le(&h[28], sample_rate * channels * bytes_per_sample, 4);
  put_le(&h[32], channels * bytes_per_sample, 2);
  put_le(&h[34], bits, 2);
  std::memcpy(&h[36], "data", 4);
  put_le(&h[40], data > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(data), 4);
  return h;
}

}  // namespace braw
