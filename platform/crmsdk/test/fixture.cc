#include "fixture.h"

#include <turbojpeg.h>

#include <cstring>

namespace crmsdk_fixture {

namespace {

void put16(Blob& b, size_t at, uint16_t v, bool little) {
  b[at + (little ? 0 : 1)] = static_cast<uint8_t>(v);
  b[at + (little ? 1 : 0)] = static_cast<uint8_t>(v >> 8);
}

void put32(Blob& b, size_t at, uint32_t v, bool little) {
  for (int i = 0; i < 4; ++i) {
    b[at + (little ? i : 3 - i)] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void append_be32(Blob& b, uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v, false);
}

void append(Blob& b, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  b.insert(b.end(), p, p + n);
}

}  // namespace

Blob tiff(bool little, const std::vector<AsciiTag>& tags) {
  const size_t ifd = 8;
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
    if (count <= 4) {
      std::memcpy(b.data() + e + 8, tags[i].value.c_str(), count);
    } else {
      put32(b, e + 8, static_cast<uint32_t>(b.size()), little);
      append(b, tags[i].value.c_str(), count);
    }
  }
  return b;
}

Blob metadata_box(const std::vector<std::pair<std::string, Blob>>& children) {
  static const uint8_t kUserType[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                        0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
  Blob b;
  append_be32(b, 0);
  append(b, "uuid", 4);
  append(b, kUserType, 16);
  for (const auto& [type, payload] : children) {
    append_be32(b, static_cast<uint32_t>(payload.size() + 8));
    append(b, type.data(), 4);
    append(b, payload.data(), payload.size());
  }
  put32(b, 0, static_cast<uint32_t>(b.size()), false);
  return b;
}

Blob sample_metadata_box(bool little, const std::string& camera) {
  return metadata_box({
      {"CMT1", tiff(little, {{0x010f, "Canon"}, {0x0110, camera}})},
      {"CMT2", tiff(little, {{0x9003, "2024:05:06 07:08:09"},
                             {0xa431, "123456789012"},
                             {0xa434, "CN-E 24-105mm"}})},
      {"CMT3", tiff(little, {{0x0007, "Firmware Version 1.0.4.1"}})},
  });
}

Blob craw_entry(uint16_t width, uint16_t height) {
  Blob b(86, 0);
  put32(b, 0, 86, false);
  std::memcpy(b.data() + 4, "CRAW", 4);
  put16(b, 14, 1, false);  // data_reference_index
  put16(b, 32, width, false);
  put16(b, 34, height, false);
  put32(b, 36, 0x00480000, false);
  put32(b, 40, 0x00480000, false);
  put16(b, 48, 1, false);
  put16(b, 82, 0x0018, false);
  put16(b, 84, 0xffff, false);
  return b;
}

Blob timed_metadata(uint32_t number) {
  Blob b;
  append(b, "TVCRMT01", 8);
  append_be32(b, number);
  append_be32(b, 0);
  return b;
}

Blob frame(uint32_t number, const Blob& jpeg_bytes) {
  Blob b;
  append(b, "TVCRMJ01", 8);
  append_be32(b, number);
  append_be32(b, static_cast<uint32_t>(jpeg_bytes.size()));
  append(b, jpeg_bytes.data(), jpeg_bytes.size());
  return b;
}

Blob jpeg(int width, int height, uint32_t number) {
  Blob rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = static_cast<uint8_t>(128 + number);
    }
  }
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  Blob result;
  if (tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0) ==
      0) {
    result.assign(out, out + size);
  }
  tjFree(out);
  tjDestroy(h);
  return result;
}

}  // namespace crmsdk_fixture
