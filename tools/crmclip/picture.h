// The stand-in frames' pictures: a pattern that is not flat (colour gradients
// with a fine checker and grid, so any rescaling shows) under the frame number
// in large seven-segment digits (so any reordering shows), encoded as baseline
// JPEG with turbojpeg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "box.h"

namespace crmclip {

enum class Subsampling { k444, k422, k420, kGray };

// Parses "444", "422", "420" or "gray"; false for anything else.
bool parse_subsampling(const std::string& text, Subsampling* out);

// Packed RGB, rows top to bottom.
struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// The frame-independent pattern.
RgbPicture background_picture(int width, int height);
// Rows [first, end) of a picture.
struct RowSpan {
  int first = 0;
  int end = 0;
};

// Draws number in white seven-segment digits with a black outline, centred and
// as large as the picture allows (about half its height). Returns the rows it
// may have changed.
RowSpan draw_number(RgbPicture& picture, uint32_t number);
// Background plus number: frame `number`'s picture.
RgbPicture frame_picture(int width, int height, uint32_t number);

// One turbojpeg compressor; not shareable between threads (make one each).
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  // Encodes picture into out (replaced). False with a message in *error.
  bool encode(const RgbPicture& picture, int quality, Subsampling subsampling, Bytes* out, std::string* error);

 private:
  void* handle_;
  // Output buffer reused from picture to picture (allocated by turbojpeg).
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace crmclip
