/*
 * Parses a clip from a ByteSource. read_clip takes the fixed header first, follows its offsets to
 * the frame table, camera text and metadata block, and checks these extents against the source's
 * size before allocating for them. It builds the result in a local ClipInfo and hands it over only
 * after the last check, so the caller's object is unchanged on failure. Pictures stay unread until
 * read_picture fetches one through a FrameEntry from that table.
 */
#include "clip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "prefault.h"
#include "utf8.h"

namespace brawsdk {

namespace {

constexpr char kMagic[8] = {'T', 'V', 'B', 'R', 'A', 'W', '0', '1'};
// Bounds the count before it is multiplied by the entry size: 10,000,000 entries of 16 bytes are
// 160,000,000 bytes, so the product cannot wrap.
constexpr uint64_t kMaxFrames = 10'000'000;
constexpr uint64_t kMaxCamera = 64 * 1024;
constexpr uint64_t kMaxMetadataBytes = 16 * 1024 * 1024;
constexpr uint32_t kMaxPicture = 64 * 1024 * 1024;
constexpr uint32_t kFlagDropFrame = 1u << 0;
constexpr uint32_t kFlagSound = 1u << 1;

// Built byte by byte, so neither the host's byte order nor alignment matters: 10 27 00 00 gives
// 0x2710, or 10000.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// True when [offset, offset + n) lies inside a file of `size` bytes.
bool inside(uint64_t offset, uint64_t n, uint64_t size) {
  // Subtracts instead of adding because offset + n could wrap. With size 100, offset 90 accepts n
  // = 10 and refuses 11; an empty range at offset 100 passes.
  return offset <= size && n <= size - offset;
}

// Returns false every time, so a check can set its reason and leave in one statement.
bool fail(std::string* why, const char* text) {
  *why = text;
  return false;
}

// Reads the metadata block's entries; `count` was checked against the block.
bool read_metadata(const Bytes& block, uint32_t count, std::vector<MetaEntry>* out,
                   std::string* why) {
  size_t at = 0;
  out->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never passes block.size(), so this subtraction cannot wrap. An entry is a 12-byte head,
    // its key, then its value: a 3-byte key with a 1-byte value takes 16 bytes.
    if (block.size() - at < 12) return fail(why, "metadata entry head past the block");
    const uint32_t key_size = le32(&block[at]);
    const uint32_t type = le32(&block[at + 4]);
    const uint32_t value_size = le32(&block[at + 8]);
    at += 12;
    if (key_size > block.size() - at) return fail(why, "metadata key past the block");
    MetaEntry entry;
    entry.key = well_formed_utf8(&block[at], key_size);
    at += key_size;
    if (value_size > block.size() - at) return fail(why, "metadata value past the block");
    const uint8_t* value = block.data() + at;
    at += value_size;
    entry.type = type;
    const size_t fixed = fixed_value_size(type);
    // Types without a fixed size, unknown ones included, pass with whatever length they state.
    if (fixed != 0 && value_size != fixed) return fail(why, "metadata value of the wrong size");
    if (type == 7) {
      // Each replaced byte grows to three, so the stored text can be longer than value_size.
      const std::string text = well_formed_utf8(value, value_size);
      entry.value.assign(text.begin(), text.end());
    } else if (type == 8) {
      if (value_size < 4) return fail(why, "metadata array without element type");
      const size_t element = fixed_value_size(le32(value));
      // An array is a 4-byte element type followed by the elements: 16 bytes with 4-byte elements
      // hold three. The zero test must come first, or the remainder would divide by zero.
      if (element == 0 || le32(value) == 7 || le32(value) == 8 ||
          (value_size - 4) % element != 0) {
        return fail(why, "metadata array of a bad element type or size");
      }
      entry.value.assign(value, value + value_size);
    } else {
      entry.value.assign(value, value + value_size);
    }
    out->push_back(std::move(entry));
  }
  // Leftover bytes mean that the count and the block size disagree, so the clip is refused.
  if (at != block.size()) return fail(why, "metadata block longer than its entries");
  return true;
}

}  // namespace

FileSource::~FileSource() {
  // Also closes a descriptor that open() refused as not a regular file, since it stays in fd_.
  if (fd_ >= 0) ::close(fd_);
}

bool FileSource::open(const std::string& path, std::string* why) {
  // Non-blocking, so a FIFO or device named as a clip is refused below instead of
  // waiting for a writer; for a regular file the flag changes nothing.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) return fail(why, std::strerror(errno));
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return fail(why, "not a regular file");
  // Taken once: later reads are bounded by this size even if the file grows. If it shrinks, pread
  // returns 0 and read() fails.
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileSource::read(uint64_t offset, void* out, size_t n) const {
  if (!inside(offset, n, size_)) return false;
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended early. `out` may be partly filled by then, so its contents count
    // only after a true return.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool MemorySource::read(uint64_t offset, void* out, size_t n) const {
  if (!inside(offset, n, size_)) return false;
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (n != 0) std::memcpy(out, data_ + offset, n);
  return true;
}

// The 0 also tells read_metadata that a type cannot be an array element.
size_t fixed_value_size(uint32_t type) {
  switch (type) {
    case 1: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 9: return 8;
    default: return 0;
  }
}

bool read_clip(const ByteSource& source, ClipInfo* info, std::string* why) {
  const uint64_t size = source.size();
  uint8_t h[kHeaderSize];
  if (!source.read(0, h, sizeof h)) return fail(why, "shorter than a clip header");
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return fail(why, "not a stand-in clip");
  ClipInfo c;
  c.width = le32(h + 8);
  c.height = le32(h + 12);
  const uint32_t rate_bits = le32(h + 16);
  // Copies the bit pattern rather than converting the number: 0x41C00000 becomes 24.0.
  std::memcpy(&c.frame_rate, &rate_bits, 4);
  const uint32_t flags = le32(h + 20);
  const uint64_t frame_count = le64(h + 24);
  const uint64_t table_offset = le64(h + 32);
  const uint64_t camera_offset = le64(h + 40);
  const uint32_t camera_size = le32(h + 48);
  const uint32_t meta_count = le32(h + 52);
  const uint64_t meta_offset = le64(h + 56);
  const uint64_t meta_size = le64(h + 64);
  if (c.width == 0 || c.height == 0 || c.width > kMaxDimension || c.height > kMaxDimension) {
    return fail(why, "picture size out of range");
  }
  // A rate of zero is accepted; NaN, infinities and negative rates are not.
  if (!std::isfinite(c.frame_rate) || c.frame_rate < 0) return fail(why, "bad frame rate");
  c.drop_frame = (flags & kFlagDropFrame) != 0;

  if (frame_count > kMaxFrames || !inside(table_offset, frame_count * kFrameEntrySize, size)) {
    return fail(why, "frame table past the end of the file");
  }
  Bytes table(static_cast<size_t>(frame_count) * kFrameEntrySize);
  if (!source.read(table_offset, table.data(), table.size())) return fail(why, "frame table unreadable");
  c.frames.resize(static_cast<size_t>(frame_count));
  for (size_t i = 0; i < c.frames.size(); ++i) {
    const uint8_t* e = &table[i * kFrameEntrySize];
    // A frame's own offset and size are not checked here but in read_picture, so one bad entry
    // fails that frame and not the whole clip.
    c.frames[i].offset = le64(e);
    c.frames[i].size = le32(e + 8);
    std::memcpy(c.frames[i].timecode, e + 12, 4);
  }

  if (camera_size > kMaxCamera || !inside(camera_offset, camera_size, size)) {
    return fail(why, "camera text past the end of the file");
  }
  Bytes camera(camera_size);
  if (!source.read(camera_offset, camera.data(), camera.size())) return fail(why, "camera text unreadable");
  c.camera = well_formed_utf8(camera.data(), camera.size());

  // An entry needs at least its 12-byte head, so a 100-byte block can hold no more than 8. This
  // bounds the reserve in read_metadata.
  if (meta_size > kMaxMetadataBytes || !inside(meta_offset, meta_size, size) ||
      meta_count > meta_size / 12) {
    return fail(why, "metadata past the end of the file");
  }
  Bytes block(static_cast<size_t>(meta_size));
  if (!source.read(meta_offset, block.data(), block.size())) return fail(why, "metadata unreadable");
  if (!read_metadata(block, meta_count, &c.metadata, why)) return false;

  Sound& s = c.sound;
  s.present = (flags & kFlagSound) != 0;
  s.channels = le32(h + 72);
  s.bits = le32(h + 76);
  s.rate = le32(h + 80);
  s.samples = le64(h + 88);
  s.offset = le64(h + 96);
  // An unsupported format does not fail the clip; it only leaves `readable` false. When true,
  // block_align() is at least 2, so the division below has a nonzero divisor.
  s.readable = s.present && (s.bits == 16 || s.bits == 24) && s.channels >= 1 &&
               s.channels <= kMaxChannels && s.rate != 0;
  if (s.readable) {
    const uint64_t align = s.block_align();
    // Divides the remaining bytes because samples * align could wrap. Stereo at 24 bits has align
    // 6, so 600 remaining bytes allow 100 sample frames.
    if (s.offset > size || s.samples > (size - s.offset) / align) {
      return fail(why, "sound data past the end of the file");
    }
  }
  *info = std::move(c);
  return true;
}

bool read_picture(const ByteSource& source, const FrameEntry& entry, Picture* out) {
  // A refusal here leaves `out` as it was; a failed read further down leaves it with a buffer
  // whose contents must not be used.
  if (entry.size == 0 || entry.size > kMaxPicture ||
      !inside(entry.offset, entry.size, source.size())) {
    return false;
  }
  out->data = std::make_unique_for_overwrite<uint8_t[]>(entry.size);
  out->size = entry.size;
  prefault(out->data.get(), out->size);
  return source.read(entry.offset, out->data.get(), out->size);
}

std::string well_formed_utf8(const uint8_t* s, size_t n) {
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(s + i, n - i, &cp);
    if (len != 0) {
      out.append(reinterpret_cast<const char*>(s + i), len);
      i += len;
    } else {
      // Steps over one byte only, so decoding resumes at the next: 41 FF 42 becomes A, U+FFFD, B.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string timecode_text(const uint8_t tc[4], bool drop_frame) {
  char text[32];
  // The bytes are plain binary and not range-checked: 1, 2, 3, 4 gives 01:02:03:04, and 0x10
  // prints as 16. Four times 255 is 15 characters, which still fits.
  std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", tc[0], tc[1], tc[2],
                drop_frame ? ';' : ':', tc[3]);
  return text;
}

}  // namespace brawsdk
