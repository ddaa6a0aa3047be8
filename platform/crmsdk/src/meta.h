// Reading the clip information out of the pieces a header pack is built from: the
// Canon metadata box (TIFF structures in "CMT1", "CMT2" and "CMT3" children) and the
// "CRAW" sample entry. Every read is bounds-checked; nothing here allocates beyond the
// returned text, and any malformed input reads as "not available".
#ifndef CRMSDK_META_H_
#define CRMSDK_META_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace crmsdk {

struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Big-endian readers; the caller has checked the bounds.
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The 16-byte user type of the Canon metadata box.
extern const uint8_t kCanonMetadataUserType[16];

// True when `box` is a whole "uuid" box of the Canon metadata user type.
bool is_metadata_box(Bytes box);

// Finds the first child box of type `type` in the Canon metadata box and returns its
// payload (the bytes after its 8-byte head). False when absent or the walk meets a
// malformed child first.
bool metadata_child(Bytes box, const char type[4], Bytes* payload);

// Reads the ASCII value of `tag` from the first IFD of a TIFF structure ("II" or "MM").
// The text ends at the first NUL or after the value's count. False when the structure
// is malformed, the tag is absent or its value is not ASCII.
bool tiff_ascii(Bytes tiff, uint16_t tag, std::string* text);

// True when `entry` is a whole "CRAW" visual sample entry; stores its width and height.
bool craw_size(Bytes entry, int32_t* width, int32_t* height);

// Reads one text item (CRM_INFO_CAMERA ... CRM_INFO_LENS) from the metadata box.
// Returns CRM_OK, CRM_ERR_NOT_AVAILABLE or CRM_ERR_UNKNOWN_ITEM.
int32_t text_item(Bytes metadata_box, uint32_t info_id, std::string* text);

}  // namespace crmsdk

#endif  // CRMSDK_META_H_
