/*
 * Builds the byte buffers the tests feed to the SDK: TIFF structures, metadata boxes, sample
 * entries, timed metadata and frames. The TIFF bytes are written by hand in either byte order,
 * boxes and headers come from the crmclip helpers, and pictures are compressed with TurboJPEG. A
 * complete frame is made by passing the result of jpeg() to frame().
 */
#include "fixture.h"

#include <turbojpeg.h>

#include <cstring>

#include "box.h"

namespace crmsdk_fixture {

namespace {

// Overwrites bytes that must already exist. The value 42 becomes 2A 00 in little-endian order and
// 00 2A in big-endian order.
void put16(Blob& b, size_t at, uint16_t v, bool little) {
  b[at + (little ? 0 : 1)] = static_cast<uint8_t>(v);
  b[at + (little ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
}

void put32(Blob& b, size_t at, uint32_t v, bool little) {
  for (int i = 0; i < 4; ++i) {
    b[at + (little ? i : 3 - i)] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void append(Blob& b, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  b.insert(b.end(), p, p + n);
}

}  // namespace

Blob tiff(bool little, const std::vector<AsciiTag>& tags) {
  const size_t ifd = 8;
  // Values follow the header, the entry count, 12 bytes per entry and the zero offset that ends
  // the IFD chain. With one tag that is 8 + 2 + 12 + 4 = 26.
  const size_t values = ifd + 2 + 12 * tags.size() + 4;
  Blob b(values, 0);
  std::memcpy(b.data(), little ? "II" : "MM", 2);
  put16(b, 2, 42, little);
  put32(b, 4, ifd, little);
  put16(b, ifd, static_cast<uint16_t>(tags.size()), little);
  for (size_t i = 0; i < tags.size(); ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t count = static_cast<uint32_t>(tags[i].value.size() + 1);
    put16(b, e, tags[i].tag, little);
    put16(b, e + 2, 2, little);
    put32(b, e + 4, count, little);
    // A text of up to 4 bytes, NUL included, sits in the entry itself. A longer one goes to the
    // end.
    if (count <= 4) {
      std::memcpy(b.data() + e + 8, tags[i].value.c_str(), count);
    } else {
      // The current size is where the text will land, so it has to be stored before the append.
      put32(b, e + 8, static_cast<uint32_t>(b.size()), little);
      append(b, tags[i].value.c_str(), count);
    }
  }
  return b;
}

Blob metadata_box(const std::vector<std::pair<std::string, Blob>>& children) {
  std::vector<crmclip::Box> boxes;
  for (const auto& [type, payload] : children) boxes.push_back(crmclip::make_box(type, payload));
  return crmclip::uuid_box(crmclip::kCanonMetadataUuid, {}, std::move(boxes)).encode();
}

Blob sample_metadata_box(bool little, const std::string& camera) {
  crmclip::ClipTexts texts;
  texts.camera = camera;
  texts.created = "2024:05:06 07:08:09";
  texts.serial = "123456789012";
  texts.firmware = "Firmware Version 1.0.4.1";
  texts.lens = "CN-E 24-105mm";
  // The helper's flag has the opposite sense, hence the negation.
  return crmclip::canon_metadata_box(texts, !little).encode();
}

Blob craw_entry(uint16_t width, uint16_t height) { return crmclip::craw_entry(width, height); }

Blob timed_metadata(uint32_t number) { return crmclip::timed_meta_sample(number); }

Blob frame(uint32_t number, const Blob& jpeg_bytes) {
  Blob b = crmclip::frame_header(number, static_cast<uint32_t>(jpeg_bytes.size()));
  b.insert(b.end(), jpeg_bytes.begin(), jpeg_bytes.end());
  return b;
}

Blob jpeg(int width, int height, uint32_t number) {
  Blob rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      // Blue depends on the frame number, so pictures of different frames differ and a mix-up
      // shows. It wraps above number 127.
      p[2] = static_cast<uint8_t>(128 + number);
    }
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  Blob result;
  // If compression fails, the result stays empty.
  if (tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0) ==
      0) {
    result.assign(out, out + size);
  }
  // TurboJPEG allocated this buffer, so its own function must free it, after the copy.
  tjFree(out);
  tjDestroy(h);
  return result;
}

}  // namespace crmsdk_fixture
