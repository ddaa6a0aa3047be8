// Builders for the pieces the stand-in reads, so its tests and fuzz seeds need no clip.
// Boxes, sample entries and frames come from the sample-clip writer (tools/crmclip);
// tiff() stays our own, as tests edit its bytes at fixed offsets (no padding).
#ifndef CRMSDK_TEST_FIXTURE_H_
#define CRMSDK_TEST_FIXTURE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace crmsdk_fixture {

using Blob = std::vector<uint8_t>;

// One ASCII entry of a TIFF IFD.
struct AsciiTag {
  uint16_t tag;
  std::string value;  // written with its terminating NUL, as TIFF wants
};

// A TIFF structure with one IFD holding `tags`, little-endian ("II") or big-endian ("MM").
Blob tiff(bool little, const std::vector<AsciiTag>& tags);

// A Canon metadata box holding the given children (type, payload).
Blob metadata_box(const std::vector<std::pair<std::string, Blob>>& children);

// The metadata box of a clip with the usual five texts.
Blob sample_metadata_box(bool little, const std::string& camera = "Canon EOS C70");

// A "CRAW" visual sample entry of width x height.
Blob craw_entry(uint16_t width, uint16_t height);

// A timed-metadata sample of frame `number`.
Blob timed_metadata(uint32_t number);

// A stand-in frame: the frame header, then `jpeg`.
Blob frame(uint32_t number, const Blob& jpeg);

// A baseline JPEG of width x height whose pixel (x, y) is near
// (x * 255 / width, y * 255 / height, 128 + number).
Blob jpeg(int width, int height, uint32_t number);

}  // namespace crmsdk_fixture

#endif  // CRMSDK_TEST_FIXTURE_H_
