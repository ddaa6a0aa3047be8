// Packing a picture into a frame record: greyscale (one luma byte a pixel)
// or RGB (R, G, B bytes a pixel), rows packed.
#ifndef CLIPTOOL_PACK_H_
#define CLIPTOOL_PACK_H_

#include <cstddef>
#include <cstdint>

#include "image.h"

namespace cliptool {

// The luma of one pixel: Rec. 709 weights rounded half up, in integers.
constexpr uint8_t gray_of(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint8_t>((2126 * r + 7152 * g + 722 * b + 5000) / 10000);
}

// Writes src.width * src.height luma bytes, gray_of() of each pixel, to
// `record`. Any layout; kArgb8888, kRgba8888 and kRgb888 take fast paths.
void pack_gray(ImageRef src, PixelLayout layout, uint8_t* record);

// Writes src.width * src.height pixels as R, G, B bytes to `record`,
// dropping any fourth channel.
void pack_rgb(ImageRef src, PixelLayout layout, uint8_t* record);

// Three-byte pixels taken apart into planes and put back together, for
// resampling channels one by one: byte k of each pixel of a row goes to, or
// comes from, row y of planes[k], whose rows are plane_stride bytes apart.
void split_3ch(ImageRef src, uint8_t* const planes[3], ptrdiff_t plane_stride);
void merge_3ch(const uint8_t* const planes[3], ptrdiff_t plane_stride,
               MutableImageRef dst);

// Packed R,G,B -> A,R,G,B with A = 255. Converts the pixels both images
// cover (normally the sizes are equal).
void convert_rgb888_to_argb8888(ImageRef src, MutableImageRef dst);

}  // namespace cliptool

#endif  // CLIPTOOL_PACK_H_
