/*
 * Serialises header-pack sources into one buffer and reads such a buffer back. Both directions use
 * slot to map a kind to its PackView field, whose null data pointer doubles as the "not seen yet"
 * mark that exposes duplicates. Building checks everything before it writes a byte. Parsing copies
 * nothing: the view points into the pack, so the pack must outlive it.
 */
#include "pack.h"

#include <cstring>

namespace crmsdk {

namespace {

constexpr char kMagic[8] = {'T', 'V', 'C', 'R', 'M', 'H', 'P', '1'};
// Caps the loops before any source is looked at; slot knows three kinds and duplicates are
// refused, so a valid pack stays below this.
constexpr uint32_t kMaxSources = 8;
constexpr size_t kHead = 12;         // magic and count
constexpr size_t kSourceHead = 8;    // kind and byte count

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Rounds up to a multiple of four: 5 becomes 8 and 8 stays 8. The 64-bit type keeps sizes near the
// 32-bit limit from wrapping to 0.
uint64_t padded(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

Bytes* slot(PackView* view, uint32_t kind) {
  switch (kind) {
    case CRM_SOURCE_METADATA_BOX: return &view->metadata_box;
    case CRM_SOURCE_CRAW_ENTRY: return &view->craw_entry;
    case CRM_SOURCE_TIMED_METADATA: return &view->timed_metadata;
    default: return nullptr;
  }
}

}  // namespace

int32_t build_pack(const CrmHeaderSource* sources, uint32_t count, uint8_t* out,
                   uint32_t capacity, uint32_t* size, const char** why) {
  if (sources == nullptr || out == nullptr || size == nullptr || count == 0 ||
      count > kMaxSources) {
    *why = "header pack: bad arguments";
    return CRM_ERR_PARAMETER;
  }
  PackView view;
  // The first pass only checks and adds up. A 24-byte box and an 86-byte entry need 12 + (8 + 24)
  // + (8 + 88) = 140 bytes.
  uint64_t total = kHead;
  for (uint32_t i = 0; i < count; ++i) {
    const CrmHeaderSource& s = sources[i];
    Bytes* target = slot(&view, s.kind);
    if (target == nullptr) {
      *why = "header pack: unknown source kind";
      return CRM_ERR_PARAMETER;
    }
    if (target->data != nullptr) {
      *why = "header pack: a source kind given twice";
      return CRM_ERR_PARAMETER;
    }
    if (s.data == nullptr || s.size == 0) {
      *why = "header pack: empty source";
      return CRM_ERR_PARAMETER;
    }
    *target = Bytes{static_cast<const uint8_t*>(s.data), s.size};
    total += kSourceHead + padded(s.size);
  }
  if (!is_metadata_box(view.metadata_box)) {
    *why = "header pack: no Canon metadata box";
    return CRM_ERR_BAD_METADATA;
  }
  int32_t width = 0;
  int32_t height = 0;
  if (!craw_size(view.craw_entry, &width, &height)) {
    *why = "header pack: no CRAW sample entry";
    return CRM_ERR_BAD_METADATA;
  }
  // Past this test the total fits in 32 bits, so the narrowing cast at the end loses nothing.
  if (total > capacity) {
    *why = "header pack: buffer too small";
    return CRM_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, kMagic, sizeof kMagic);
  put_be32(out + 8, count);
  uint8_t* p = out + kHead;
  for (uint32_t i = 0; i < count; ++i) {
    put_be32(p, sources[i].kind);
    put_be32(p + 4, sources[i].size);
    std::memcpy(p + kSourceHead, sources[i].data, sources[i].size);
    const uint64_t pad = padded(sources[i].size) - sources[i].size;
    // Clears the padding so that no old buffer content ends up in the pack.
    std::memset(p + kSourceHead + sources[i].size, 0, pad);
    p += kSourceHead + padded(sources[i].size);
  }
  *size = static_cast<uint32_t>(total);
  return CRM_OK;
}

bool parse_pack(const void* pack, uint32_t size, PackView* view) {
  *view = PackView{};
  const auto* bytes = static_cast<const uint8_t*>(pack);
  if (bytes == nullptr || size < kHead || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
    return false;
  }
  const uint32_t count = be32(bytes + 8);
  if (count == 0 || count > kMaxSources) return false;
  uint64_t at = kHead;
  for (uint32_t i = 0; i < count; ++i) {
    // The offset is clamped to size after each source, so this subtraction cannot wrap.
    if (size - at < kSourceHead) return false;
    const uint32_t kind = be32(bytes + at);
    const uint32_t length = be32(bytes + at + 4);
    at += kSourceHead;
    // The length excludes padding; zero is refused here just as build_pack refuses an empty
    // source.
    if (length == 0 || length > size - at) return false;
    Bytes* target = slot(view, kind);
    if (target == nullptr || target->data != nullptr) return false;
    *target = Bytes{bytes + at, length};
    // The last source's padding may be cut off by a caller that kept only `size` bytes.
    at = padded(at + length) < size ? padded(at + length) : size;
  }
  return view->metadata_box.data != nullptr && view->craw_entry.data != nullptr;
}

}  // namespace crmsdk
