/*
 * Extracts clip information from raw container bytes without keeping any state. For text,
 * text_item maps an identifier to a child box and a TIFF tag, metadata_child finds that child, and
 * tiff_ascii reads the tag's value from it. The picture size takes a separate path through
 * craw_size. The Bytes values passed between these steps are views into the caller's memory, which
 * must stay alive while they are used.
 */
#include "meta.h"

#include <cstring>

#include "CrmSdk.h"

namespace crmsdk {

const uint8_t kCanonMetadataUserType[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                            0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

namespace {

// 4 bytes of size, 4 of type and 16 of user type; the children start right after.
constexpr size_t kUuidBoxHead = 24;  // size, "uuid", user type
constexpr size_t kCrawMinSize = 86;  // a visual sample entry without extensions
constexpr uint16_t kTiffAscii = 2;

// TIFF integers in the structure's own byte order.
struct TiffReader {
  Bytes tiff;
  bool little = false;

  bool u16(size_t at, uint16_t* v) const {
    // The first test keeps the subtraction from wrapping. With 10 bytes and at = 9, one byte is
    // left and the read is refused.
    if (at > tiff.size || tiff.size - at < 2) return false;
    const uint8_t* p = tiff.data + at;
    *v = little ? static_cast<uint16_t>(p[1] << 8 | p[0]) : be16(p);
    return true;
  }
  bool u32(size_t at, uint32_t* v) const {
    if (at > tiff.size || tiff.size - at < 4) return false;
    const uint8_t* p = tiff.data + at;
    *v = little ? (static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
                   static_cast<uint32_t>(p[1]) << 8 | p[0])
                : be32(p);
    return true;
  }
};

}  // namespace

bool is_metadata_box(Bytes box) {
  if (box.data == nullptr || box.size < kUuidBoxHead) return false;
  // The stored size must equal the byte count given, so a cut box and one with trailing bytes are
  // both refused.
  return be32(box.data) == box.size && std::memcmp(box.data + 4, "uuid", 4) == 0 &&
         std::memcmp(box.data + 8, kCanonMetadataUserType, 16) == 0;
}

bool metadata_child(Bytes box, const char type[4], Bytes* payload) {
  if (!is_metadata_box(box)) return false;
  size_t at = kUuidBoxHead;
  // The subtraction cannot wrap: the box holds at least 24 bytes, and each step is at most what
  // remains. Refusing sizes below 8 also keeps a zero size from looping forever.
  while (box.size - at >= 8) {
    const uint32_t size = be32(box.data + at);
    // A child that cannot be stepped over ends the walk: nothing after it is trusted.
    if (size < 8 || size > box.size - at) return false;
    if (std::memcmp(box.data + at + 4, type, 4) == 0) {
      *payload = Bytes{box.data + at + 8, size - 8u};
      return true;
    }
    at += size;
  }
  return false;
}

bool tiff_ascii(Bytes tiff, uint16_t tag, std::string* text) {
  if (tiff.data == nullptr || tiff.size < 8) return false;
  TiffReader r{tiff};
  if (std::memcmp(tiff.data, "II", 2) == 0) {
    r.little = true;
  } else if (std::memcmp(tiff.data, "MM", 2) != 0) {
    return false;
  }
  uint16_t magic = 0;
  uint32_t ifd = 0;
  uint16_t count = 0;
  if (!r.u16(2, &magic) || magic != 42 || !r.u32(4, &ifd) || !r.u16(ifd, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes long and follow the 2-byte count: with the IFD at 8, entry 1 starts at
    // 8 + 2 + 12 = 22.
    const size_t entry = static_cast<size_t>(ifd) + 2 + 12 * static_cast<size_t>(i);
    uint16_t entry_tag = 0;
    uint16_t type = 0;
    uint32_t value_count = 0;
    if (!r.u16(entry, &entry_tag) || !r.u16(entry + 2, &type) ||
        !r.u32(entry + 4, &value_count)) {
      return false;  // the IFD runs past the end of the structure
    }
    if (entry_tag != tag) continue;
    // The first entry with the tag decides; a later duplicate is not tried.
    if (type != kTiffAscii) return false;
    size_t at = entry + 8;  // values of up to four bytes sit in the entry itself
    if (value_count > 4) {
      uint32_t offset = 0;
      if (!r.u32(entry + 8, &offset)) return false;
      // Offsets count from the start of the TIFF structure, not of the box around it.
      at = offset;
    }
    if (at > tiff.size || tiff.size - at < value_count) return false;
    const char* value = reinterpret_cast<const char*>(tiff.data + at);
    const void* nul = std::memchr(value, '\0', value_count);
    // Four bytes "EOS" plus NUL give a length of 3; a count of 0 gives an empty text and still
    // succeeds.
    const size_t length = nul ? static_cast<const char*>(nul) - value : value_count;
    text->assign(value, length);
    return true;
  }
  return false;
}

bool craw_size(Bytes entry, int32_t* width, int32_t* height) {
  if (entry.data == nullptr || entry.size < kCrawMinSize) return false;
  // Width and height are unsigned 16-bit fields, so the results lie in 0 to 65535. Zero passes
  // here, and callers that divide or allocate by the size must check it.
  if (be32(entry.data) != entry.size || std::memcmp(entry.data + 4, "CRAW", 4) != 0) {
    return false;
  }
  *width = be16(entry.data + 32);
  *height = be16(entry.data + 34);
  return true;
}

int32_t text_item(Bytes metadata_box, uint32_t info_id, std::string* text) {
  const char* child = nullptr;
  uint16_t tag = 0;
  switch (info_id) {
    case CRM_INFO_CAMERA: child = "CMT1"; tag = 0x0110; break;    // Model
    case CRM_INFO_CREATED: child = "CMT2"; tag = 0x9003; break;   // DateTimeOriginal
    case CRM_INFO_SERIAL: child = "CMT2"; tag = 0xa431; break;    // BodySerialNumber
    case CRM_INFO_LENS: child = "CMT2"; tag = 0xa434; break;      // LensModel
    case CRM_INFO_FIRMWARE: child = "CMT3"; tag = 0x0007; break;  // maker-note firmware
    default: return CRM_ERR_UNKNOWN_ITEM;
  }
  Bytes tiff;
  if (!metadata_child(metadata_box, child, &tiff) || !tiff_ascii(tiff, tag, text)) {
    return CRM_ERR_NOT_AVAILABLE;
  }
  return CRM_OK;
}

}  // namespace crmsdk
