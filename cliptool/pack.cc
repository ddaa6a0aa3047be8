#include "pack.h"

#include <bit>
#include <cstddef>
#include <cstring>

// Every pixel of every frame passes through these loops. They are written so
// the compiler vectorises them, and each row kernel is also built for AVX2
// and (GCC) for AVX-512, picked at load time on processors that have them;
// AVX-512 halves the time of the luma kernels. Sanitizer builds keep the
// baseline kernels only: the load-time resolver would run before the
// sanitizer's runtime is up (and they then test the baseline code).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define CLIPTOOL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CLIPTOOL_SANITIZED 1
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(CLIPTOOL_SANITIZED)
#define CLIPTOOL_ROW_KERNEL \
  __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#elif defined(__x86_64__) && defined(__GNUC__) && !defined(CLIPTOOL_SANITIZED)
#define CLIPTOOL_ROW_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define CLIPTOOL_ROW_KERNEL
#endif

namespace cliptool {
namespace {

// gray_of() in a form the compiler vectorises. Each product and the sum are
// integers below 2^23, so exact in a float; the sum is 2n+1 for gray_of's
// numerator n, and (2n+1)/20000 = Y + (2j+1)/20000 with j = n mod 10000, so
// its fraction lies in [0.00005, 0.99995]. The float product is off by less
// than 3.1e-5 (two roundings of relative 2^-24 at values below 256), so
// truncation yields Y exactly. pack_test checks every colour.
__attribute__((always_inline)) inline uint8_t fast_gray(float r, float g,
                                                        float b) {
  const float twice_n_plus_one = 4252.0f * r + 14304.0f * g + 1444.0f * b + 10001.0f;
  return static_cast<uint8_t>(
      static_cast<int>(twice_n_plus_one * (1.0f / 20000.0f)));
}

static_assert(std::endian::native == std::endian::little,
              "gray_row4 reads pixels as little-endian words");

// Four-byte pixels read as one word each, which vectorises far better than
// byte reads at a stride of four.
template <int R, int G, int B>
__attribute__((always_inline)) inline void gray_row4(
    const uint8_t* __restrict src, int width, uint8_t* __restrict dst) {
  for (int x = 0; x < width; ++x) {
    uint32_t p;
    std::memcpy(&p, src + 4 * static_cast<size_t>(x), 4);
    dst[x] = fast_gray(static_cast<float>((p >> (8 * R)) & 0xFF),
                       static_cast<float>((p >> (8 * G)) & 0xFF),
                       static_cast<float>((p >> (8 * B)) & 0xFF));
  }
}

CLIPTOOL_ROW_KERNEL void gray_row_argb(const uint8_t* src, int width,
                                       uint8_t* dst) {
  gray_row4<1, 2, 3>(src, width, dst);
}

CLIPTOOL_ROW_KERNEL void gray_row_rgba(const uint8_t* src, int width,
                                       uint8_t* dst) {
  gray_row4<0, 1, 2>(src, width, dst);
}

CLIPTOOL_ROW_KERNEL void gray_row_rgb(const uint8_t* __restrict src,
                                      int width, uint8_t* __restrict dst) {
  for (int x = 0; x < width; ++x)
    dst[x] = fast_gray(src[3 * x], src[3 * x + 1], src[3 * x + 2]);
}

CLIPTOOL_ROW_KERNEL void gray_row_any(const uint8_t* __restrict src,
                                      int width, PixelLayout layout,
                                      uint8_t* __restrict dst) {
  for (int x = 0; x < width; ++x) {
    const uint8_t* p = src + static_cast<size_t>(x) * layout.bytes_per_pixel;
    dst[x] = fast_gray(p[layout.r], p[layout.g], p[layout.b]);
  }
}

template <int R, int G, int B, int N>
__attribute__((always_inline)) inline void rgb_row(
    const uint8_t* __restrict src, int width, uint8_t* __restrict dst) {
  for (int x = 0; x < width; ++x) {
    dst[3 * x + 0] = src[N * x + R];
    dst[3 * x + 1] = src[N * x + G];
    dst[3 * x + 2] = src[N * x + B];
  }
}

CLIPTOOL_ROW_KERNEL void rgb_row_argb(const uint8_t* src, int width,
                                      uint8_t* dst) {
  rgb_row<1, 2, 3, 4>(src, width, dst);
}

CLIPTOOL_ROW_KERNEL void rgb_row_rgba(const uint8_t* src, int width,
                                      uint8_t* dst) {
  rgb_row<0, 1, 2, 4>(src, width, dst);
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

CLIPTOOL_ROW_KERNEL void argb_row_from_rgb(const uint8_t* __restrict src,
                                           int width,
                                           uint8_t* __restrict dst) {
  for (int x = 0; x < width; ++x) {
    dst[4 * x + 0] = 255;
    dst[4 * x + 1] = src[3 * x + 0];
    dst[4 * x + 2] = src[3 * x + 1];
    dst[4 * x + 3] = src[3 * x + 2];
  }
}

CLIPTOOL_ROW_KERNEL void split_row3(const uint8_t* __restrict src, int width,
                                    uint8_t* __restrict p0,
                                    uint8_t* __restrict p1,
                                    uint8_t* __restrict p2) {
  for (int x = 0; x < width; ++x) {
    p0[x] = src[3 * x + 0];
    p1[x] = src[3 * x + 1];
    p2[x] = src[3 * x + 2];
  }
}

CLIPTOOL_ROW_KERNEL void merge_row3(const uint8_t* __restrict p0,
                                    const uint8_t* __restrict p1,
                                    const uint8_t* __restrict p2, int width,
                                    uint8_t* __restrict dst) {
  for (int x = 0; x < width; ++x) {
    dst[3 * x + 0] = p0[x];
    dst[3 * x + 1] = p1[x];
    dst[3 * x + 2] = p2[x];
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
      gray_row_argb(row, src.width, out);
    } else if (same(layout, kRgba8888)) {
      gray_row_rgba(row, src.width, out);
    } else if (same(layout, kRgb888)) {
      gray_row_rgb(row, src.width, out);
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
      rgb_row_argb(row, src.width, out);
    } else if (same(layout, kRgba8888)) {
      rgb_row_rgba(row, src.width, out);
    } else if (same(layout, kRgb888)) {
      std::memcpy(out, row, 3 * static_cast<size_t>(src.width));
    } else {
      rgb_row_any(row, src.width, layout, out);
    }
  }
}

void split_3ch(ImageRef src, uint8_t* const planes[3],
               ptrdiff_t plane_stride) {
  for (int y = 0; y < src.height; ++y) {
    const ptrdiff_t at = y * plane_stride;
    split_row3(src.data + y * src.stride, src.width, planes[0] + at,
               planes[1] + at, planes[2] + at);
  }
}

void merge_3ch(const uint8_t* const planes[3], ptrdiff_t plane_stride,
               MutableImageRef dst) {
  for (int y = 0; y < dst.height; ++y) {
    const ptrdiff_t at = y * plane_stride;
    merge_row3(planes[0] + at, planes[1] + at, planes[2] + at, dst.width,
               dst.data + y * dst.stride);
  }
}

void convert_rgb888_to_argb8888(ImageRef src, MutableImageRef dst) {
  const int width = src.width < dst.width ? src.width : dst.width;
  const int height = src.height < dst.height ? src.height : dst.height;
  for (int y = 0; y < height; ++y)
    argb_row_from_rgb(src.data + y * src.stride, width,
                      dst.data + y * dst.stride);
}

}  // namespace cliptool
