#include "pack.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace cliptool {
namespace {

// gray_of() in a form the compiler vectorises: 2n+1 (n the numerator of
// gray_of) is below 2^23, so it is exact as a float, and
// (2n+1)/20000 = Y + (2j+1)/20000 for the remainder j = n mod 10000, so the
// fraction lies in [0.00005, 0.99995]. The float product is off by less than
// 3.1e-5 (two roundings of relative 2^-24 at values below 256), so
// truncation yields Y exactly. pack_test checks every colour.
inline uint8_t fast_gray(unsigned r, unsigned g, unsigned b) {
  const int twice_n_plus_one =
      static_cast<int>(4252 * r + 14304 * g + 1444 * b + 10001);
  return static_cast<uint8_t>(
      static_cast<int>(static_cast<float>(twice_n_plus_one) * (1.0f / 20000.0f)));
}

static_assert(std::endian::native == std::endian::little,
              "gray_row4 reads pixels as little-endian words");

// Four-byte pixels read as one little-endian word each, which vectorises far
// better than byte-wise reads at a stride of four.
template <int R, int G, int B>
void gray_row4(const uint8_t* src, int width, uint8_t* dst) {
  for (int x = 0; x < width; ++x) {
    uint32_t p;
    std::memcpy(&p, src + 4 * static_cast<size_t>(x), 4);
    dst[x] = fast_gray((p >> (8 * R)) & 0xFF, (p >> (8 * G)) & 0xFF,
                       (p >> (8 * B)) & 0xFF);
  }
}

void gray_row_any(const uint8_t* src, int width, PixelLayout layout,
                  uint8_t* dst) {
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = src + static_cast<size_t>(x) * layout.bytes_per_pixel;
    dst[x] = fast_gray(p[layout.r], p[layout.g], p[layout.b]);
  }
}

template <int R, int G, int B, int N>
void rgb_row(const uint8_t* src, int width, uint8_t* dst) {
  for (int x = 0; x < width; ++x) {
    dst[3 * x + 0] = src[N * x + R];
    dst[3 * x + 1] = src[N * x + G];
    dst[3 * x + 2] = src[N * x + B];
  }
}

void rgb_row_any(const uint8_t* src, int width, PixelLayout layout,
                 uint8_t* dst) {
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = src + static_cast<size_t>(x) * layout.bytes_per_pixel;
    dst[3 * x + 0] = p[layout.r];
    dst[3 * x + 1] = p[layout.g];
    dst[3 * x + 2] = p[layout.b];
  }
}

bool same(PixelLayout a, PixelLayout b) {
  return a.r == b.r && a.g == b.g && a.b == b.b &&
         a.bytes_per_pixel == b.bytes_per_pixel;
}

}  // namespace

void pack_gray(ImageRef src, PixelLayout layout, uint8_t* record) {
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* row = src.data + y * src.stride;
    uint8_t* out = record + static_cast<size_t>(y) * src.width;
    if (same(layout, kArgb8888)) {
      gray_row4<1, 2, 3>(row, src.width, out);
    } else if (same(layout, kRgba8888)) {
      gray_row4<0, 1, 2>(row, src.width, out);
    } else {
      gray_row_any(row, src.width, layout, out);
    }
  }
}

void pack_rgb(ImageRef src, PixelLayout layout, uint8_t* record) {
  for (int y = 0; y < src.height; ++y) {
    const uint8_t* row = src.data + y * src.stride;
    uint8_t* out = record + 3 * static_cast<size_t>(y) * src.width;
    if (same(layout, kArgb8888)) {
      rgb_row<1, 2, 3, 4>(row, src.width, out);
    } else if (same(layout, kRgba8888)) {
      rgb_row<0, 1, 2, 4>(row, src.width, out);
    } else if (same(layout, kRgb888)) {
      std::memcpy(out, row, 3 * static_cast<size_t>(src.width));
    } else {
      rgb_row_any(row, src.width, layout, out);
    }
  }
}

}  // namespace cliptool
