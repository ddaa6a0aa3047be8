/*
 * Builds the bytes of ISO-BMFF boxes and of the TIFF blocks inside the Canon metadata box. A
 * typical builder fills a ByteWriter with its fields and hands the bytes to make_box or full_box,
 * so a Box carries a finished payload and a list of children. Nothing is joined up until append_to
 * or encode walks the tree, and box sizes are worked out from the contents at that moment. A
 * caller can therefore edit the tree until then and the parents' sizes follow. Integers are
 * big-endian except inside the TIFF blocks, which keep their own byte order.
 */
#include "box.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace crmclip {

const uint8_t kCanonMetadataUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                        0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

ByteWriter& ByteWriter::u8(uint8_t v) {
  data_.push_back(v);
  return *this;
}

// The wider writers split a value in two and write the high half first, down to single bytes:
// u32(0x01020304) appends 01 02 03 04.
ByteWriter& ByteWriter::u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }

ByteWriter& ByteWriter::u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }

ByteWriter& ByteWriter::u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }

ByteWriter& ByteWriter::fourcc(std::string_view four) {
  assert(four.size() == 4);
  return bytes(four.data(), 4);
}

ByteWriter& ByteWriter::bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  data_.insert(data_.end(), b, b + n);
  return *this;
}

ByteWriter& ByteWriter::zeros(size_t n) {
  data_.insert(data_.end(), n, 0);
  return *this;
}

// Counts the tree afresh on each call and ignores size_field. A box with a 12-byte payload and one
// empty child gives 8 + 12 + 8 = 28.
uint64_t Box::size() const {
  uint64_t total = 8 + payload.size();
  for (const Box& child : children) total += child.size();
  return total;
}

void Box::append_to(Bytes& out) const {
  assert(type.size() == 4);
  uint64_t true_size = size();
  // An override changes only the number written here. The payload and children still follow in
  // full, and a parent still counts this box at its true size.
  uint32_t field = size_field.value_or(uint32_t(true_size));
  ByteWriter header;
  header.u32(field).fourcc(type);
  out.insert(out.end(), header.data().begin(), header.data().end());
  out.insert(out.end(), payload.begin(), payload.end());
  for (const Box& child : children) child.append_to(out);
}

Bytes Box::encode() const {
  Bytes out;
  out.reserve(size());
  append_to(out);
  return out;
}

Box& Box::add(Box child) {
  children.push_back(std::move(child));
  // The reference points into the vector, so another add to the same box may move the storage and
  // leave it dangling.
  return children.back();
}

// Searches depth first and backtracks: when a child matches the first part of the path but lacks
// the rest, the next sibling of that type is tried. Thus "trak/mdia" skips a trak without an mdia.
// The pointer lasts only until the children vector holding the box changes.
Box* Box::find(std::string_view path) {
  size_t slash = path.find('/');
  std::string_view head = path.substr(0, slash);
  for (Box& child : children) {
    if (child.type != head) continue;
    if (slash == std::string_view::npos) return &child;
    if (Box* found = child.find(path.substr(slash + 1))) return found;
  }
  return nullptr;
}

std::vector<Box*> Box::children_of_type(std::string_view child_type) {
  std::vector<Box*> found;
  for (Box& child : children) {
    if (child.type == child_type) found.push_back(&child);
  }
  return found;
}

Box make_box(std::string_view type, Bytes payload, std::vector<Box> children) {
  return Box{std::string(type), std::move(payload), std::move(children), std::nullopt};
}

Box full_box(std::string_view type, uint8_t version, uint32_t flags, const Bytes& body, std::vector<Box> children) {
  ByteWriter w;
  // The version takes the top byte and the flags the lower 24 bits, so version 0 with flags 3
  // becomes 00 00 00 03.
  w.u32(uint32_t(version) << 24 | (flags & 0xffffff)).bytes(body);
  return make_box(type, w.take(), std::move(children));
}

Bytes encode_all(const std::vector<Box>& boxes) {
  Bytes out;
  for (const Box& box : boxes) box.append_to(out);
  return out;
}

Box ftyp_box(std::string_view major_brand) {
  ByteWriter w;
  // Minor version 1 and the compatible brands stay the same whatever the major brand is.
  w.fourcc(major_brand).u32(1).fourcc("crx ").fourcc("isom");
  return make_box("ftyp", w.take());
}

namespace {

void unity_matrix(ByteWriter& w) {
  // The identity transform. The first two columns are 16.16 fixed point, where 0x00010000 is 1.0;
  // the last is 2.30, where 1.0 is 0x40000000.
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.u32(v);
}

}  // namespace

Box mvhd_box(uint32_t timescale, uint64_t duration, uint32_t next_track_id) {
  ByteWriter w;
  // Version 0 of this box: both times and the duration take 32 bits each.
  w.u32(0).u32(0).u32(timescale).u32(uint32_t(duration));
  // Rate 1.0 as 16.16 and volume 1.0 as 8.8, then reserved bytes.
  w.u32(0x00010000).u16(0x0100).zeros(10);
  unity_matrix(w);
  w.zeros(24).u32(next_track_id);
  return full_box("mvhd", 0, 0, w.take());
}

Box uuid_box(const uint8_t user_type[16], const Bytes& body, std::vector<Box> children) {
  ByteWriter w;
  w.bytes(user_type, 16).bytes(body);
  return make_box("uuid", w.take(), std::move(children));
}

namespace {

// Writes TIFF integers in the structure's own byte order.
class TiffWriter {
 public:
  explicit TiffWriter(bool big_endian) : big_endian_(big_endian) {}
  void u16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    // The pair starts out little-endian, so only big-endian output needs the swap.
    if (big_endian_) std::swap(b[0], b[1]);
    out.insert(out.end(), b, b + 2);
  }
  void u32(uint32_t v) {
    if (big_endian_) {
      u16(uint16_t(v >> 16));
      u16(uint16_t(v));
    } else {
      u16(uint16_t(v));
      u16(uint16_t(v >> 16));
    }
  }
  Bytes out;

 private:
  bool big_endian_;
};

}  // namespace

Bytes tiff_ascii(std::vector<std::pair<uint16_t, std::string>> tags, bool big_endian) {
  // TIFF requires the entries of an IFD in ascending tag order.
  std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  constexpr uint16_t kAscii = 2;
  TiffWriter w(big_endian);
  uint8_t order = big_endian ? 'M' : 'I';
  w.out.assign(2, order);
  w.u16(42);
  w.u32(8);  // IFD right after the header
  // Offsets count from the start of the TIFF block: 8 header bytes, a 2-byte tag count, 12 bytes
  // per tag and the 4-byte link to the next IFD. Three tags put the data area at 8 + 2 + 36 + 4 =
  // 50.
  uint32_t data_offset = uint32_t(8 + 2 + 12 * tags.size() + 4);
  Bytes data_area;
  w.u16(uint16_t(tags.size()));
  for (const auto& [tag, text] : tags) {
    Bytes value(text.begin(), text.end());
    // The NUL counts towards the length: "ABC" makes 4 bytes and fits in the entry, "EOS C70"
    // makes 8 and goes to the data area.
    value.push_back(0);
    w.u16(tag);
    w.u16(kAscii);
    w.u32(uint32_t(value.size()));
    if (value.size() <= 4) {
      value.resize(4, 0);
      w.out.insert(w.out.end(), value.begin(), value.end());
    } else {
      w.u32(data_offset + uint32_t(data_area.size()));
      data_area.insert(data_area.end(), value.begin(), value.end());
      // The padding comes after the length was written, so it is not part of the value. The data
      // area starts at an even offset, and keeping its size even keeps later values even too.
      if (data_area.size() % 2) data_area.push_back(0);  // word alignment, as TIFF asks
    }
  }
  w.u32(0);  // no next IFD
  w.out.insert(w.out.end(), data_area.begin(), data_area.end());
  // A member of a local is not moved on return by itself, so without std::move the buffer would be
  // copied.
  return std::move(w.out);
}

Box canon_metadata_box(const ClipTexts& texts, bool big_endian_tiff) {
  using Tags = std::vector<std::pair<uint16_t, std::string>>;
  auto add = [](Tags& tags, uint16_t tag, const std::optional<std::string>& text) {
    if (text) tags.emplace_back(tag, *text);
  };
  Tags cmt1, cmt2, cmt3;
  add(cmt1, 0x0110, texts.camera);
  add(cmt2, 0x9003, texts.created);
  add(cmt2, 0xa431, texts.serial);
  add(cmt2, 0xa434, texts.lens);
  add(cmt3, 0x0007, texts.firmware);
  std::vector<Box> children;
  // The three boxes are written even when their texts are absent; the TIFF block then has an IFD
  // with no entries.
  children.push_back(make_box("CMT1", tiff_ascii(cmt1, big_endian_tiff)));
  children.push_back(make_box("CMT2", tiff_ascii(cmt2, big_endian_tiff)));
  children.push_back(make_box("CMT3", tiff_ascii(cmt3, big_endian_tiff)));
  return uuid_box(kCanonMetadataUuid, {}, std::move(children));
}

Bytes sample_entry(std::string_view format, const Bytes& body) {
  ByteWriter w;
  w.u32(uint32_t(8 + body.size())).fourcc(format).bytes(body);
  return w.take();
}

// The body adds up to 78 bytes, and sample_entry puts 8 in front for the 86 the header promises.
Bytes craw_entry(uint16_t width, uint16_t height) {
  ByteWriter w;
  w.zeros(6).u16(1);  // reserved, data_reference_index
  w.zeros(16);        // pre_defined and reserved
  w.u16(width).u16(height);
  w.u32(0x00480000).u32(0x00480000);  // 72 dpi
  w.u32(0).u16(1);                    // reserved, frame_count
  char name[32] = {};
  const char kName[] = "Canon CRX";
  // The name field is a length byte, then the text, then zeros up to 32 bytes. sizeof counts the
  // NUL, hence the - 1.
  name[0] = char(sizeof kName - 1);
  std::memcpy(name + 1, kName, sizeof kName - 1);
  w.bytes(name, sizeof name);
  w.u16(0x0018).u16(0xffff);  // depth, pre_defined -1
  return sample_entry("CRAW", w.take());
}

Bytes ctmd_entry() {
  ByteWriter w;
  w.zeros(6).u16(1);
  return sample_entry("CTMD", w.take());
}

Box stsd_box(const std::vector<Bytes>& entries, std::optional<int32_t> entry_count) {
  ByteWriter w;
  // The override replaces the count alone; the entries given are still written. It is signed so
  // that a test can ask for -1, which goes out as 0xffffffff.
  w.u32(uint32_t(entry_count.value_or(int32_t(entries.size()))));
  for (const Bytes& e : entries) w.bytes(e);
  return full_box("stsd", 0, 0, w.take());
}

Box stts_box(uint32_t sample_count, uint32_t sample_delta) {
  ByteWriter w;
  // A single run: the samples all last sample_delta.
  w.u32(1).u32(sample_count).u32(sample_delta);
  return full_box("stts", 0, 0, w.take());
}

Box stsc_box(const std::vector<StscEntry>& entries, std::optional<int32_t> entry_count) {
  ByteWriter w;
  w.u32(uint32_t(entry_count.value_or(int32_t(entries.size()))));
  for (const StscEntry& e : entries) w.u32(e.first_chunk).u32(uint32_t(e.samples_per_chunk)).u32(e.sample_description_index);
  return full_box("stsc", 0, 0, w.take());
}

// The count and the table are written as given and not compared. With sample_size 0 the caller
// must pass sample_count sizes.
Box stsz_box(uint32_t sample_size, uint32_t sample_count, const std::vector<uint32_t>& sizes) {
  ByteWriter w;
  w.u32(sample_size).u32(sample_count);
  for (uint32_t s : sizes) w.u32(s);
  return full_box("stsz", 0, 0, w.take());
}

Box co64_box(const std::vector<uint64_t>& offsets, std::optional<int32_t> entry_count) {
  ByteWriter w;
  w.u32(uint32_t(entry_count.value_or(int32_t(offsets.size()))));
  for (uint64_t o : offsets) w.u64(o);
  return full_box("co64", 0, 0, w.take());
}

Box stco_box(const std::vector<uint32_t>& offsets) {
  ByteWriter w;
  w.u32(uint32_t(offsets.size()));
  for (uint32_t o : offsets) w.u32(o);
  return full_box("stco", 0, 0, w.take());
}

Box hdlr_box(std::string_view handler_type, std::string_view name) {
  ByteWriter w;
  w.u32(0).fourcc(handler_type).zeros(12).bytes(name.data(), name.size()).u8(0);
  return full_box("hdlr", 0, 0, w.take());
}

Box trak_box(uint32_t track_id, std::string_view handler_type, Box stbl, uint32_t timescale, uint64_t duration,
             uint16_t width, uint16_t height) {
  ByteWriter tkhd;
  tkhd.u32(0).u32(0).u32(track_id).u32(0).u32(uint32_t(duration)).zeros(8);
  // Layer, alternate group, volume and a reserved field; only a sound track gets volume 1.0 (8.8).
  tkhd.u16(0).u16(0).u16(handler_type == "soun" ? 0x0100 : 0).u16(0);
  unity_matrix(tkhd);
  // Sizes are 16.16 fixed point: width 1920 becomes 0x07800000.
  tkhd.u32(uint32_t(width) << 16).u32(uint32_t(height) << 16);

  ByteWriter mdhd;
  // The language packs three letters at 5 bits each, a = 1: u, n, d are 21, 14 and 4.
  mdhd.u32(0).u32(0).u32(timescale).u32(uint32_t(duration)).u16(0x55c4).u16(0);  // language "und"

  Box media_header = handler_type == "vide"   ? full_box("vmhd", 0, 1, Bytes(8, 0))
                     : handler_type == "soun" ? full_box("smhd", 0, 0, Bytes(4, 0))
                                              : full_box("nmhd", 0, 0);
  ByteWriter dref;
  dref.u32(1);
  // Flag 1 on "url " says the media is in this same file, so no location follows.
  Box dinf = make_box("dinf", {}, {full_box("dref", 0, 0, dref.take(), {full_box("url ", 0, 1)})});
  std::string name = handler_type == "vide" ? "Video" : handler_type == "meta" ? "Timed metadata" : "Media";
  Box minf = make_box("minf", {}, {});
  minf.add(std::move(media_header));
  minf.add(std::move(dinf));
  minf.add(std::move(stbl));
  Box mdia = make_box("mdia");
  mdia.add(full_box("mdhd", 0, 0, mdhd.take()));
  mdia.add(hdlr_box(handler_type, name));
  mdia.add(std::move(minf));
  Box trak = make_box("trak");
  // Flags 3 mark the track as enabled and used in the movie.
  trak.add(full_box("tkhd", 0, 3, tkhd.take()));
  trak.add(std::move(mdia));
  return trak;
}

Bytes frame_header(uint32_t frame, uint32_t jpeg_size) {
  ByteWriter w;
  // 8 + 4 + 4 bytes must stay equal to kFrameHeaderSize, which the clip writer adds to the JPEG
  // size for its sample table.
  w.bytes("TVCRMJ01", 8).u32(frame).u32(jpeg_size);
  return w.take();
}

Bytes timed_meta_sample(uint32_t frame) {
  ByteWriter w;
  w.bytes("TVCRMT01", 8).u32(frame).u32(0);
  return w.take();
}

}  // namespace crmclip
