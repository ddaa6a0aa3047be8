// Box-level builder for Canon-container (ISO-BMFF) files: a tree of boxes that
// tests can compose, reorder and damage at will, and the standard boxes a
// clip is made of. All integers are written big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crmclip {

using Bytes = std::vector<uint8_t>;

// Appends big-endian integers and raw bytes to a byte vector.
class ByteWriter {
 public:
  ByteWriter() = default;
  ByteWriter& u8(uint8_t v);
  ByteWriter& u16(uint16_t v);
  ByteWriter& u32(uint32_t v);
  ByteWriter& u64(uint64_t v);
  ByteWriter& fourcc(std::string_view four);  // exactly four characters
  ByteWriter& bytes(const void* p, size_t n);
  ByteWriter& bytes(const Bytes& b) { return bytes(b.data(), b.size()); }
  ByteWriter& zeros(size_t n);
  const Bytes& data() const { return data_; }
  Bytes take() { return std::move(data_); }

 private:
  Bytes data_;
};

// One box: an 8-byte header (size, type), the payload, then the children.
struct Box {
  std::string type;                    // four characters
  Bytes payload;                       // bytes after the header, before the children
  std::vector<Box> children;
  std::optional<uint32_t> size_field;  // written in place of the true size (malformations)

  // True encoded size: header, payload and children.
  uint64_t size() const;
  void append_to(Bytes& out) const;
  Bytes encode() const;
  Box& add(Box child);
  // First descendant along a slash-separated path of types ("trak/mdia/hdlr"),
  // null when there is none.
  Box* find(std::string_view path);
  // Every direct child of the given type.
  std::vector<Box*> children_of_type(std::string_view child_type);
};

Box make_box(std::string_view type, Bytes payload = {}, std::vector<Box> children = {});
// A full box: version and flags in front of the body.
Box full_box(std::string_view type, uint8_t version, uint32_t flags, const Bytes& body = {},
             std::vector<Box> children = {});
// Concatenates encoded boxes, in order.
Bytes encode_all(const std::vector<Box>& boxes);

// The user type of the Canon metadata box.
extern const uint8_t kCanonMetadataUuid[16];

Box ftyp_box(std::string_view major_brand = "crx ");
Box mvhd_box(uint32_t timescale, uint64_t duration, uint32_t next_track_id);
Box uuid_box(const uint8_t user_type[16], const Bytes& body, std::vector<Box> children = {});

// The texts a clip carries; an absent text leaves its tag out.
struct ClipTexts {
  std::optional<std::string> camera = "EOS C70";
  std::optional<std::string> created = "2024:05:17 14:03:09";
  std::optional<std::string> serial = "023021000123";
  std::optional<std::string> firmware = "Firmware Version 1.0.6.1";
  std::optional<std::string> lens = "CN-E24mm T1.5 L F";
};

// A TIFF structure whose first IFD holds the given ASCII tags (sorted by tag
// in the output), "II" or "MM" byte order. Values of 4 bytes or less (NUL
// included) sit inline, longer ones in a data area after the IFD.
Bytes tiff_ascii(std::vector<std::pair<uint16_t, std::string>> tags, bool big_endian);
// The Canon metadata "uuid" box with CMT1 (Model 0x0110), CMT2 (Exif IFD:
// 0x9003, 0xa431, 0xa434) and CMT3 (maker notes: 0x0007 firmware).
Box canon_metadata_box(const ClipTexts& texts, bool big_endian_tiff = false);

// Sample description entries.
Bytes craw_entry(uint16_t width, uint16_t height);  // 86-byte visual sample entry
Bytes ctmd_entry();                                 // timed-metadata sample entry
Bytes sample_entry(std::string_view format, const Bytes& body);

struct StscEntry {
  uint32_t first_chunk;
  int32_t samples_per_chunk;
  uint32_t sample_description_index = 1;
};

// Sample-table boxes. entry_count overrides the count written (malformations).
Box stsd_box(const std::vector<Bytes>& entries, std::optional<int32_t> entry_count = {});
Box stts_box(uint32_t sample_count, uint32_t sample_delta);
Box stsc_box(const std::vector<StscEntry>& entries, std::optional<int32_t> entry_count = {});
// sample_size non-zero: constant size, no table; else one size per sample.
Box stsz_box(uint32_t sample_size, uint32_t sample_count, const std::vector<uint32_t>& sizes = {});
Box co64_box(const std::vector<uint64_t>& offsets, std::optional<int32_t> entry_count = {});
Box stco_box(const std::vector<uint32_t>& offsets);
Box hdlr_box(std::string_view handler_type, std::string_view name = "");

// trak > (tkhd, mdia > (mdhd, hdlr, minf > (media header, dinf, stbl))).
// The media header follows the handler: vmhd for "vide", smhd for "soun",
// nmhd otherwise.
Box trak_box(uint32_t track_id, std::string_view handler_type, Box stbl, uint32_t timescale, uint64_t duration,
             uint16_t width = 0, uint16_t height = 0);

// The stand-in's frame format: "TVCRMJ01", frame number, JPEG byte count.
constexpr size_t kFrameHeaderSize = 16;
Bytes frame_header(uint32_t frame, uint32_t jpeg_size);
// The timed-metadata sample of a frame: "TVCRMT01", frame number, 4 zeros.
constexpr size_t kTimedMetaSize = 16;
Bytes timed_meta_sample(uint32_t frame);

}  // namespace crmclip
