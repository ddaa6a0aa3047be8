#include "scale.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include "pack.h"

namespace cliptool {
namespace {

// Scratch memory that keeps its largest size, aligned for SIMD loads.
class AlignedBuffer {
 public:
  // Makes room for `size` bytes (contents are not kept); false when the
  // memory cannot be had.
  bool reserve(size_t size) {
    if (size <= capacity_) return true;
    void* memory = nullptr;
    if (posix_memalign(&memory, 64, size) != 0) return false;
    data_.reset(static_cast<uint8_t*>(memory));
    capacity_ = size;
    return true;
  }
  uint8_t* data() { return data_.get(); }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t capacity_ = 0;
};

// Row length of a scratch plane: a whole number of 64-byte lines.
ptrdiff_t aligned_stride(int width) { return (width + 63) & ~ptrdiff_t{63}; }

// Sizes within what swscale and libyuv take (int strides).
bool valid(const uint8_t* data, int width, int height, ptrdiff_t stride,
           int bytes_per_pixel) {
  return data != nullptr && width >= 1 && height >= 1 &&
         width <= INT_MAX / bytes_per_pixel &&
         stride >= ptrdiff_t{width} * bytes_per_pixel && stride <= INT_MAX;
}
bool valid(ImageRef image, int bytes_per_pixel) {
  return valid(image.data, image.width, image.height, image.stride,
               bytes_per_pixel);
}
bool valid(MutableImageRef image, int bytes_per_pixel) {
  return valid(image.data, image.width, image.height, image.stride,
               bytes_per_pixel);
}
bool valid(PixelLayout layout) {
  const int n = layout.bytes_per_pixel;
  return n >= 3 && n <= 4 && layout.r >= 0 && layout.r < n && layout.g >= 0 &&
         layout.g < n && layout.b >= 0 && layout.b < n;
}

bool same_size(ImageRef src, MutableImageRef dst) {
  return src.width == dst.width && src.height == dst.height;
}

void copy_rows(ImageRef src, MutableImageRef dst, size_t row_bytes) {
  for (int y = 0; y < src.height; ++y)
    std::memcpy(dst.data + y * dst.stride, src.data + y * src.stride,
                row_bytes);
}

// True when the source is exactly k times the destination in both
// directions. libyuv's box filters are exact area averages there (rounded
// once, half up) for planes at 1/2 and 1/4, and for 4-channel pixels at 1/2
// only: its 1/4 of those rounds twice.
bool exact_reduction(ImageRef src, MutableImageRef dst, int k) {
  return src.width == k * dst.width && src.height == k * dst.height;
}

// True, with the byte in *value, when every byte of the plane is the same
// (the alpha channel of a decoded frame): its scaling is a fill.
bool constant_plane(ImageRef plane, uint8_t* value) {
  const uint8_t first = plane.data[0];
  for (int y = 0; y < plane.height; ++y) {
    const uint8_t* row = plane.data + y * plane.stride;
    uint8_t differs = 0;
    for (int x = 0; x < plane.width; ++x) differs |= row[x] ^ first;
    if (differs != 0) return false;
  }
  *value = first;
  return true;
}

void fill_plane(MutableImageRef plane, uint8_t value) {
  for (int y = 0; y < plane.height; ++y)
    std::memset(plane.data + y * plane.stride, value, plane.width);
}

}  // namespace

struct Scaler::Impl {
  SwsContext* context = nullptr;  // GRAY8 -> GRAY8 of the last geometry
  AlignedBuffer source_planes;    // the source split into planes
  AlignedBuffer scaled_planes;    // those planes at the destination size

  ~Impl() { sws_freeContext(context); }

  bool scale_plane(ImageRef src, MutableImageRef dst);
  // Splits `src` into one plane per byte of its pixels (3 or 4), each of
  // src.width x src.height at `planes`' stride, in source_planes.
  bool split(ImageRef src, int bytes_per_pixel, MutableImageRef planes[4]);
  // Room for `count` planes of dst's size in scaled_planes.
  bool scaled(MutableImageRef dst, int count, MutableImageRef planes[4]);
};

bool Scaler::Impl::scale_plane(ImageRef src, MutableImageRef dst) {
  if (same_size(src, dst)) {
    copy_rows(src, dst, src.width);
    return true;
  }
  if (exact_reduction(src, dst, 2) || exact_reduction(src, dst, 4)) {
    libyuv::ScalePlane(src.data, static_cast<int>(src.stride), src.width,
                       src.height, dst.data, static_cast<int>(dst.stride),
                       dst.width, dst.height, libyuv::kFilterBox);
    return true;
  }
  // Area averaging wherever the picture shrinks; where it only grows, area
  // averaging degenerates to bilinear, so take bicubic instead.
  const bool grows = dst.width >= src.width && dst.height >= src.height;
  context = sws_getCachedContext(context, src.width, src.height,
                                 AV_PIX_FMT_GRAY8, dst.width, dst.height,
                                 AV_PIX_FMT_GRAY8,
                                 grows ? SWS_BICUBIC : SWS_AREA, nullptr,
                                 nullptr, nullptr);
  if (context == nullptr) return false;
  const uint8_t* const src_planes[4] = {src.data, nullptr, nullptr, nullptr};
  const int src_strides[4] = {static_cast<int>(src.stride), 0, 0, 0};
  uint8_t* const dst_planes[4] = {dst.data, nullptr, nullptr, nullptr};
  const int dst_strides[4] = {static_cast<int>(dst.stride), 0, 0, 0};
  return sws_scale(context, src_planes, src_strides, 0, src.height,
                   dst_planes, dst_strides) == dst.height;
}

bool Scaler::Impl::split(ImageRef src, int bytes_per_pixel,
                         MutableImageRef planes[4]) {
  const ptrdiff_t stride = aligned_stride(src.width);
  const size_t plane_size = static_cast<size_t>(stride) * src.height;
  if (!source_planes.reserve(plane_size * bytes_per_pixel)) return false;
  for (int k = 0; k < bytes_per_pixel; ++k)
    planes[k] = {source_planes.data() + k * plane_size, src.width, src.height,
                 stride};
  const int s = static_cast<int>(stride);
  // libyuv names bytes by its own little-endian channel names: "ARGB" is
  // bytes B, G, R, A and "RGB" bytes R, G, B. Plane k receives byte k.
  if (bytes_per_pixel == 4) {
    libyuv::SplitARGBPlane(src.data, static_cast<int>(src.stride),
                           planes[2].data, s, planes[1].data, s,
                           planes[0].data, s, planes[3].data, s, src.width,
                           src.height);
  } else {
    libyuv::SplitRGBPlane(src.data, static_cast<int>(src.stride),
                          planes[0].data, s, planes[1].data, s,
                          planes[2].data, s, src.width, src.height);
  }
  return true;
}

bool Scaler::Impl::scaled(MutableImageRef dst, int count,
                          MutableImageRef planes[4]) {
  const ptrdiff_t stride = aligned_stride(dst.width);
  const size_t plane_size = static_cast<size_t>(stride) * dst.height;
  if (!scaled_planes.reserve(plane_size * count)) return false;
  for (int k = 0; k < count; ++k)
    planes[k] = {scaled_planes.data() + k * plane_size, dst.width, dst.height,
                 stride};
  return true;
}

namespace {
ImageRef as_const(MutableImageRef image) {
  return {image.data, image.width, image.height, image.stride};
}
}  // namespace

Scaler::Scaler() : impl_(std::make_unique<Impl>()) {}
Scaler::~Scaler() = default;

bool Scaler::scale_4ch(ImageRef src, MutableImageRef dst) {
  if (!valid(src, 4) || !valid(dst, 4)) return false;
  if (same_size(src, dst)) {
    copy_rows(src, dst, 4 * static_cast<size_t>(src.width));
    return true;
  }
  if (exact_reduction(src, dst, 2)) {
    return libyuv::ARGBScale(src.data, static_cast<int>(src.stride),
                             src.width, src.height, dst.data,
                             static_cast<int>(dst.stride), dst.width,
                             dst.height, libyuv::kFilterBox) == 0;
  }
  // libswscale mixes the colour channels of packed RGB formats (it resamples
  // through YUV), so each channel is resampled as a plane of its own.
  MutableImageRef in[4], out[4];
  if (!impl_->split(src, 4, in) || !impl_->scaled(dst, 4, out)) return false;
  for (int k = 0; k < 4; ++k) {
    uint8_t value;
    if (constant_plane(as_const(in[k]), &value)) {
      fill_plane(out[k], value);
    } else if (!impl_->scale_plane(as_const(in[k]), out[k])) {
      return false;
    }
  }
  const int s = static_cast<int>(out[0].stride);
  libyuv::MergeARGBPlane(out[2].data, s, out[1].data, s, out[0].data, s,
                         out[3].data, s, dst.data,
                         static_cast<int>(dst.stride), dst.width, dst.height);
  return true;
}

bool Scaler::scale_planar8(ImageRef src, MutableImageRef dst) {
  if (!valid(src, 1) || !valid(dst, 1)) return false;
  return impl_->scale_plane(src, dst);
}

bool Scaler::scale_to_gray(ImageRef src, PixelLayout layout,
                           MutableImageRef dst) {
  if (!valid(layout) || !valid(src, layout.bytes_per_pixel) || !valid(dst, 1))
    return false;
  auto pack_rows = [&](MutableImageRef plane) {
    for (int y = 0; y < src.height; ++y)
      pack_gray({src.data + y * src.stride, src.width, 1, src.stride}, layout,
                plane.data + y * plane.stride);
  };
  if (same_size(src, dst)) {
    pack_rows(dst);
    return true;
  }
  // Luma first: one plane to resample instead of four.
  const ptrdiff_t stride = aligned_stride(src.width);
  if (!impl_->source_planes.reserve(static_cast<size_t>(stride) * src.height))
    return false;
  const MutableImageRef luma{impl_->source_planes.data(), src.width,
                             src.height, stride};
  pack_rows(luma);
  return impl_->scale_plane(as_const(luma), dst);
}

bool Scaler::scale_to_rgb(ImageRef src, PixelLayout layout,
                          MutableImageRef dst) {
  if (!valid(layout) || !valid(src, layout.bytes_per_pixel) || !valid(dst, 3))
    return false;
  if (same_size(src, dst)) {
    for (int y = 0; y < src.height; ++y)
      pack_rgb({src.data + y * src.stride, src.width, 1, src.stride}, layout,
               dst.data + y * dst.stride);
    return true;
  }
  MutableImageRef in[4], out[4];
  if (!impl_->split(src, layout.bytes_per_pixel, in) ||
      !impl_->scaled(dst, 3, out))
    return false;
  const int channel[3] = {layout.r, layout.g, layout.b};
  for (int k = 0; k < 3; ++k) {
    if (!impl_->scale_plane(as_const(in[channel[k]]), out[k])) return false;
  }
  const int s = static_cast<int>(out[0].stride);
  libyuv::MergeRGBPlane(out[0].data, s, out[1].data, s, out[2].data, s,
                        dst.data, static_cast<int>(dst.stride), dst.width,
                        dst.height);
  return true;
}

void convert_rgb888_to_argb8888(ImageRef src, MutableImageRef dst) {
  const int width = std::min(src.width, dst.width);
  const int height = std::min(src.height, dst.height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = src.data + y * src.stride;
    uint8_t* out = dst.data + y * dst.stride;
    for (int x = 0; x < width; ++x) {
      out[4 * x + 0] = 255;
      out[4 * x + 1] = in[3 * x + 0];
      out[4 * x + 2] = in[3 * x + 1];
      out[4 * x + 3] = in[3 * x + 2];
    }
  }
}

}  // namespace cliptool
