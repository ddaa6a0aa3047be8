// Views of 8-bit pictures in memory: rows top to bottom, `stride` bytes from
// the start of one row to the start of the next. The views own nothing.
#ifndef CLIPTOOL_IMAGE_H_
#define CLIPTOOL_IMAGE_H_

#include <cstddef>
#include <cstdint>

namespace cliptool {

struct ImageRef {
  const uint8_t* data;
  int width;   // pixels
  int height;  // rows
  ptrdiff_t stride;
};

struct MutableImageRef {
  uint8_t* data;
  int width;   // pixels
  int height;  // rows
  ptrdiff_t stride;
};

// Where R, G and B sit in a source pixel of `bytes_per_pixel` bytes.
struct PixelLayout {
  int r, g, b;
  int bytes_per_pixel;
};
inline constexpr PixelLayout kArgb8888{1, 2, 3, 4};  // A, R, G, B (tavro-crm)
inline constexpr PixelLayout kRgba8888{0, 1, 2, 4};  // R, G, B, A (tavro-braw)
inline constexpr PixelLayout kRgb888{0, 1, 2, 3};    // R, G, B (the CRM SDK's output)

}  // namespace cliptool

#endif  // CLIPTOOL_IMAGE_H_
