// Writes sample clips in the Blackmagic RAW stand-in's file layout (README.md):
// a header, the camera text, typed metadata entries, interleaved PCM sound, one
// JPEG picture per frame showing its frame number, and the frame table.
//
// The knobs under "Malformations" produce every broken file the readers' tests
// need. Pictures are encoded on worker threads of the writer's own; frames may
// share pictures (`distinct`), so a long 4K clip takes seconds and stays small.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brawclip {

using Bytes = std::vector<uint8_t>;

// Metadata value type codes, as the SDK's variants number them; any other code
// may be written with meta_raw.
enum : uint32_t {
  kEmpty = 0, kU8 = 1, kS16 = 2, kU16 = 3, kS32 = 4, kU32 = 5, kF32 = 6, kText = 7,
  kArray = 8, kF64 = 9,
};

struct MetaEntry {
  std::string key;
  uint32_t type = kText;
  Bytes value;  // little-endian numbers; texts as their bytes
};

MetaEntry meta_u8(const std::string& key, uint8_t v);
MetaEntry meta_s16(const std::string& key, int16_t v);
MetaEntry meta_u16(const std::string& key, uint16_t v);
MetaEntry meta_s32(const std::string& key, int32_t v);
MetaEntry meta_u32(const std::string& key, uint32_t v);
MetaEntry meta_f32(const std::string& key, float v);
MetaEntry meta_text(const std::string& key, const std::string& v);
MetaEntry meta_f64(const std::string& key, double v);
MetaEntry meta_u32_array(const std::string& key, const std::vector<uint32_t>& v);
MetaEntry meta_raw(const std::string& key, uint32_t type, const Bytes& value);

// What a camera would write: texts, numbers and one array.
std::vector<MetaEntry> default_metadata();

struct Timecode {
  uint8_t hours = 1, minutes = 0, seconds = 0, frames = 0;
};

struct Sound {
  bool present = false;   // the clip offers sound at all
  uint32_t channels = 2;
  uint32_t bits = 24;     // 16 or 24 to carry data; other values are written as told
  uint32_t rate = 48000;
  uint64_t samples = 0;   // sample frames
};

struct ClipOptions {
  uint32_t width = 320;
  uint32_t height = 180;
  float fps = 24;
  uint64_t frames = 24;
  Timecode start;           // frame 0's timecode
  bool drop_frame = false;  // drop-frame counting (at 30 and 60 frames a second)
  std::string camera = "Blackmagic Pocket Cinema Camera 6K";
  std::vector<MetaEntry> metadata = default_metadata();
  Sound sound;
  uint64_t distinct = 0;    // 0: each frame its own picture; n: frame i shows i % n
  int quality = 85;         // JPEG quality 1..100
  unsigned threads = 0;     // encoder threads; 0: up to 8, by the machine

  // Malformations (defaults give a well-formed clip).
  std::string magic = "TVBRAW01";        // 8 characters
  std::set<uint64_t> bad_frames;         // frames whose picture bytes are not a JPEG
  std::set<uint64_t> past_end_frames;    // frames whose picture lies past the end
  uint32_t picture_width = 0;            // non-zero: pictures of another size
  uint32_t picture_height = 0;
  std::optional<uint64_t> declared_frames;     // frame count in the header
  std::optional<uint64_t> frame_table_offset;  // frame table offset in the header
  std::optional<uint32_t> declared_meta_count;
  std::optional<uint64_t> declared_meta_size;
  std::optional<uint32_t> declared_camera_size;
  std::optional<uint64_t> declared_sound_samples;
  uint64_t truncate = 0;                 // bytes cut off the end
};

struct ClipSummary {
  uint64_t file_size = 0;
  uint64_t frame_table_offset = 0;
  uint64_t sound_offset = 0;
  uint64_t sound_bytes = 0;
  std::vector<uint64_t> picture_offsets;  // per frame
  std::vector<uint32_t> picture_sizes;
};

// False with a message naming the first bad option.
bool validate(const ClipOptions& options, std::string* error);

// Writes the clip to `path` (replaced); a partly written file is removed.
bool write_clip(const std::string& path, const ClipOptions& options, std::string* error,
                ClipSummary* summary = nullptr);

// The same clip in memory.
bool build_clip(const ClipOptions& options, Bytes* out, std::string* error,
                ClipSummary* summary = nullptr);

// Frame `frame`'s timecode, counted from options.start at the rounded frame rate.
Timecode timecode_at(const ClipOptions& options, uint64_t frame);
// "HH:MM:SS:FF", with ";" before the frames when drop_frame is set.
std::string timecode_text(const Timecode& tc, bool drop_frame);

// Frame `frame`'s picture in a built clip, decoded by turbojpeg at 1/divisor of its
// size (divisor 1, 2, 4 or 8) into `channels` bytes a pixel (3: RGB, 4: RGBA); the
// reference tests hold decoders to. Empty when it does not decode.
std::vector<uint8_t> decoded_picture(const Bytes& clip, const ClipSummary& summary,
                                     uint64_t frame, int divisor, int channels,
                                     int* width = nullptr, int* height = nullptr);

// The sound's bytes for sample frames [first, first + count): per channel a tone
// (440 Hz, 660 Hz, 880 Hz, ...) at a quarter of full scale, signed little-endian.
// Empty unless the format carries data (16 or 24 bits, channels, a rate).
Bytes sound_bytes(const Sound& sound, uint64_t first, uint64_t count);

}  // namespace brawclip
