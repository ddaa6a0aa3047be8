// Reading the stand-in's clip files (layout in README.md). Everything here checks
// every offset and count against the file's size before it reads or allocates, so
// a hostile file gives a reason, never a crash or an allocation larger than the file.
#ifndef BRAWSDK_CLIP_FILE_H_
#define BRAWSDK_CLIP_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brawsdk {

using Bytes = std::vector<uint8_t>;

// Random access to a clip's bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly n bytes at offset; false when they are not all there.
  virtual bool read(uint64_t offset, void* out, size_t n) const = 0;
};

// A file opened for reading; pread, so any number of threads may read at once.
class FileSource final : public ByteSource {
 public:
  FileSource() = default;
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  // False with a reason when the path is not a readable regular file.
  bool open(const std::string& path, std::string* why);
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* out, size_t n) const override;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Bytes in memory (tests, fuzzing).
class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* out, size_t n) const override;

 private:
  const uint8_t* data_;
  size_t size_;
};

constexpr size_t kHeaderSize = 112;
constexpr size_t kFrameEntrySize = 16;
constexpr uint32_t kMaxDimension = 16384;
constexpr uint32_t kMaxChannels = 64;

struct FrameEntry {
  uint64_t offset = 0;  // of the JPEG picture
  uint32_t size = 0;
  uint8_t timecode[4] = {};  // hours, minutes, seconds, frames
};

// One metadata entry: its type code and raw value bytes (little-endian numbers),
// texts already made well-formed UTF-8.
struct MetaEntry {
  std::string key;
  uint32_t type = 0;
  Bytes value;
};

struct Sound {
  bool present = false;  // the clip offers a sound interface
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint32_t rate = 0;
  uint64_t samples = 0;  // sample frames
  uint64_t offset = 0;   // of the PCM data
  // Whether the format is one the reader can deliver (16 or 24 bits, 1 to 64
  // channels, a rate); only then was the data's extent checked.
  bool readable = false;
  uint32_t block_align() const { return channels * (bits / 8); }
};

struct ClipInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  float frame_rate = 0;
  bool drop_frame = false;
  std::vector<FrameEntry> frames;
  std::string camera;
  std::vector<MetaEntry> metadata;
  Sound sound;
};

// Reads and checks the header, frame table, camera text, metadata and sound
// layout; false with a reason when the file is not a well-formed clip.
bool read_clip(const ByteSource& source, ClipInfo* info, std::string* why);

// A frame's compressed picture. Its buffer is not cleared before the read fills it.
struct Picture {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

// The frame's picture bytes; false when they cannot be read.
bool read_picture(const ByteSource& source, const FrameEntry& entry, Picture* out);

// `bytes` as well-formed UTF-8: each byte that does not start or continue a valid
// sequence becomes U+FFFD.
std::string well_formed_utf8(const uint8_t* bytes, size_t n);

// "HH:MM:SS:FF", with ";" before the frames for drop-frame timecode.
std::string timecode_text(const uint8_t timecode[4], bool drop_frame);

// The size each value type needs, 0 for a type of any size (text, array, unknown).
size_t fixed_value_size(uint32_t type);

}  // namespace brawsdk

#endif  // BRAWSDK_CLIP_FILE_H_
