#include "scale.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include "pack.h"

namespace cliptool {
namespace {

bool amd_processor() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned max_leaf, vendor[3];
  if (__get_cpuid(0, &max_leaf, &vendor[0], &vendor[2], &vendor[1]) == 0)
    return false;
  return std::memcmp(vendor, "AuthenticAMD", 12) == 0;
#else
  return false;
#endif
}

// FFmpeg 5.1 (Debian 12) takes its AVX2 horizontal scaler wherever AVX2 is
// present. That kernel is built on vpgatherdd, which AMD processors run
// slowly: on a Zen 5 EPYC the SSSE3 kernel resamples a 1500x750 plane to
// 320x180 in 0.12 ms against 0.20 ms, to the same bytes; later FFmpeg
// releases flag Zen 1 to 4 this way themselves. The flag steers FFmpeg only
// away from gather-based kernels. Process-wide, set once, never cleared.
void prefer_gather_free_kernels() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!amd_processor()) return;
    const int flags = av_get_cpu_flags();
    if ((flags & AV_CPU_FLAG_AVX2) != 0 &&
        (flags & AV_CPU_FLAG_SLOW_GATHER) == 0)
      av_force_cpu_flags(flags | AV_CPU_FLAG_SLOW_GATHER);
  });
}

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

// libswscale's and libyuv's vector code may store whole vectors past the end
// of a row. Only scratch planes of whole 64-byte lines, followed by this many
// spare bytes, are handed to them as destinations; the caller's picture is
// filled from those by copying, so its last row can end at the end of its
// memory.
constexpr size_t kScratchTail = 64;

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
         layout.g < n && layout.b >= 0 && layout.b < n && layout.r != layout.g &&
         layout.g != layout.b && layout.r != layout.b;
}

bool same_size(ImageRef src, MutableImageRef dst) {
  return src.width == dst.width && src.height == dst.height;
}

void copy_rows(ImageRef src, MutableImageRef dst, size_t row_bytes) {
  for (int y = 0; y < src.height; ++y)
    std::memcpy(dst.data + y * dst.stride, src.data + y * src.stride,
                row_bytes);
}

// 2 or 4 when the source is exactly that many times the destination in both
// directions, else 0. libyuv's box filters are exact area averages there
// (rounded once, half up) for planes at 1/2 and 1/4. For 4-channel pixels
// its 1/2 averages pairs of averages, each rounded up, so it may come out
// one level high; its 1/4 may be two off, so only 1/2 is taken for those.
int reduction_of(int src_width, int src_height, MutableImageRef dst) {
  for (int k : {2, 4}) {
    if (src_width == k * dst.width && src_height == k * dst.height) return k;
  }
  return 0;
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

ImageRef as_const(MutableImageRef image) {
  return {image.data, image.width, image.height, image.stride};
}

// Bytes of source planes per strip: a strip should sit in a core's cache.
constexpr int kStripBytes = 1024 * 1024;

// Splits rows y .. y+rows-1 of `src` (3 or 4 bytes a pixel) into planes:
// byte k of each pixel goes to to_plane[k], or nowhere when that is null.
// `spare` takes bytes libyuv must write somewhere.
void split_rows(ImageRef src, int bytes_per_pixel, int y, int rows,
                uint8_t* const to_plane[4], ptrdiff_t stride, uint8_t* spare) {
  uint8_t* planes[4];
  for (int k = 0; k < 4; ++k) planes[k] = to_plane[k] ? to_plane[k] : spare;
  const uint8_t* first = src.data + y * src.stride;
  const int src_stride = static_cast<int>(src.stride);
  const int s = static_cast<int>(stride);
  // libyuv names bytes by its own little-endian channel names: "ARGB" is
  // bytes B, G, R, A and "RGB" bytes R, G, B.
  if (bytes_per_pixel == 4) {
    libyuv::SplitARGBPlane(first, src_stride, planes[2], s, planes[1], s,
                           planes[0], s, to_plane[3], s, src.width, rows);
  } else {
    // Twice as fast as libyuv's SplitRGBPlane where AVX-512 is at hand.
    split_3ch({first, src.width, rows, src.stride}, planes, stride);
  }
}

// Planes are split off and resampled a strip of rows at a time, so a strip
// is still in cache when the resampler reads it; whole split planes would
// make a round trip through memory. A multiple of 4, so exact 1/2 and 1/4
// reductions never straddle strips.
int strip_rows(int width, int planes) {
  const int rows = (kStripBytes / (width * planes)) & ~3;
  return std::clamp(rows, 4, 256);
}

// libswscale (FFmpeg 5.1) reads outside its buffers when a shrink of more
// than about 250 times in either direction is fed in slices; such tiny
// targets are fed the whole plane in one call.
constexpr int kMostSlicedShrink = 128;
bool feed_whole(int src_width, int src_height, MutableImageRef dst) {
  return src_width / dst.width > kMostSlicedShrink ||
         src_height / dst.height > kMostSlicedShrink;
}

}  // namespace

struct Scaler::Impl {
  // One GRAY8 resampler per plane, for the geometry of the last call; each
  // keeps its own position within a frame fed in strips.
  SwsContext* contexts[4] = {};
  AlignedBuffer strip;           // source rows of each plane, one strip
  AlignedBuffer constant_strip;  // a strip of one value, see scale_planes
  AlignedBuffer scaled_planes;   // the planes at the destination size
  AlignedBuffer packed;          // 4-channel pixels at the destination size

  ~Impl() {
    for (SwsContext* context : contexts) sws_freeContext(context);
  }

  // Makes contexts[k] resample src's size to dst's; false when swscale
  // refuses.
  bool prepare(int k, int src_width, int src_height, MutableImageRef dst);

  // Resamples rows y .. y+rows-1 of a plane (in `rows_of_plane`) into `dst`
  // through contexts[k], or with libyuv's box filter for an exact
  // `reduction` (2 or 4; 0 for none).
  bool feed(int k, int reduction, ImageRef rows_of_plane, int y,
            MutableImageRef dst);

  bool scale_plane(ImageRef src, MutableImageRef dst);

  // Room for `count` planes of dst's size in scaled_planes.
  bool scaled(MutableImageRef dst, int count, MutableImageRef planes[4]);

  // Resamples `count` planes of src_width x src_height onto `out`, feeding
  // them in strips that produce(y, rows, planes, spare) fills with source
  // rows y .. y+rows-1 (spare: one more plane of scratch). With skip_constant, a plane whose every byte is the same
  // is filled, not resampled.
  template <typename Produce>
  bool scale_planes(int src_width, int src_height, int count,
                    bool skip_constant, MutableImageRef out[4],
                    Produce produce);
};

bool Scaler::Impl::prepare(int k, int src_width, int src_height,
                           MutableImageRef dst) {
  // Area averaging wherever the picture shrinks; where it only grows, area
  // averaging degenerates to bilinear, so take bicubic instead.
  const bool grows = dst.width >= src_width && dst.height >= src_height;
  contexts[k] = sws_getCachedContext(
      contexts[k], src_width, src_height, AV_PIX_FMT_GRAY8, dst.width,
      dst.height, AV_PIX_FMT_GRAY8, grows ? SWS_BICUBIC : SWS_AREA, nullptr,
      nullptr, nullptr);
  return contexts[k] != nullptr;
}

bool Scaler::Impl::feed(int k, int reduction, ImageRef rows_of_plane, int y,
                        MutableImageRef dst) {
  if (reduction != 0) {
    libyuv::ScalePlane(rows_of_plane.data,
                       static_cast<int>(rows_of_plane.stride),
                       rows_of_plane.width, rows_of_plane.height,
                       dst.data + (y / reduction) * dst.stride,
                       static_cast<int>(dst.stride), dst.width,
                       rows_of_plane.height / reduction, libyuv::kFilterBox);
    return true;
  }
  const uint8_t* const src_planes[4] = {rows_of_plane.data, nullptr, nullptr,
                                        nullptr};
  const int src_strides[4] = {static_cast<int>(rows_of_plane.stride), 0, 0, 0};
  uint8_t* const dst_planes[4] = {dst.data, nullptr, nullptr, nullptr};
  const int dst_strides[4] = {static_cast<int>(dst.stride), 0, 0, 0};
  return sws_scale(contexts[k], src_planes, src_strides, y,
                   rows_of_plane.height, dst_planes, dst_strides) >= 0;
}

bool Scaler::Impl::scale_plane(ImageRef src, MutableImageRef dst) {
  if (same_size(src, dst)) {
    copy_rows(src, dst, src.width);
    return true;
  }
  MutableImageRef out[4];
  if (!scaled(dst, 1, out)) return false;
  const int reduction = reduction_of(src.width, src.height, dst);
  if (reduction == 0 && !prepare(0, src.width, src.height, out[0])) return false;
  if (!feed(0, reduction, src, 0, out[0])) return false;
  copy_rows(as_const(out[0]), dst, dst.width);
  return true;
}

bool Scaler::Impl::scaled(MutableImageRef dst, int count,
                          MutableImageRef planes[4]) {
  const ptrdiff_t stride = aligned_stride(dst.width);
  const size_t plane_size = static_cast<size_t>(stride) * dst.height;
  if (!scaled_planes.reserve(plane_size * count + kScratchTail)) return false;
  for (int k = 0; k < count; ++k)
    planes[k] = {scaled_planes.data() + k * plane_size, dst.width, dst.height,
                 stride};
  return true;
}

template <typename Produce>
bool Scaler::Impl::scale_planes(int src_width, int src_height, int count,
                                bool skip_constant, MutableImageRef out[4],
                                Produce produce) {
  const int reduction = reduction_of(src_width, src_height, out[0]);
  for (int k = 0; k < count; ++k) {
    if (reduction == 0 && !prepare(k, src_width, src_height, out[k]))
      return false;
  }
  const int rows = feed_whole(src_width, src_height, out[0])
                       ? src_height
                       : strip_rows(src_width, count);
  const ptrdiff_t stride = aligned_stride(src_width);
  const size_t plane_size = static_cast<size_t>(stride) * rows;
  if (!strip.reserve(plane_size * (count + 1) + kScratchTail)) return false;
  uint8_t* const spare = strip.data() + count * plane_size;
  if (skip_constant && !constant_strip.reserve(plane_size)) return false;
  MutableImageRef planes[4];
  for (int k = 0; k < count; ++k)
    planes[k] = {strip.data() + k * plane_size, src_width, rows, stride};

  // A plane stays unfed while every strip so far held one value. When a
  // strip breaks the run, the strips before it are fed as that value, then
  // the plane goes on like the others.
  bool deferred[4] = {false, false, false, false};
  uint8_t value[4] = {};
  for (int y = 0; y < src_height; y += rows) {
    const int height = std::min(rows, src_height - y);
    for (int k = 0; k < count; ++k) planes[k].height = height;
    produce(y, height, planes, spare);
    for (int k = 0; k < count; ++k) {
      const ImageRef fresh = as_const(planes[k]);
      if (skip_constant && (y == 0 || deferred[k])) {
        uint8_t v;
        const bool flat = constant_plane(fresh, &v);
        if (y == 0 && flat) {
          deferred[k] = true;
          value[k] = v;
        }
        if (deferred[k] && flat && v == value[k]) continue;
      }
      if (deferred[k]) {
        deferred[k] = false;
        std::memset(constant_strip.data(), value[k], plane_size);
        for (int before = 0; before < y; before += rows) {
          const ImageRef filled{constant_strip.data(), src_width, rows, stride};
          if (!feed(k, reduction, filled, before, out[k])) return false;
        }
      }
      if (!feed(k, reduction, fresh, y, out[k])) return false;
    }
  }
  for (int k = 0; k < count; ++k) {
    if (deferred[k]) fill_plane(out[k], value[k]);
  }
  return true;
}

Scaler::Scaler() : impl_(std::make_unique<Impl>()) {
  prefer_gather_free_kernels();
}
Scaler::~Scaler() = default;

bool Scaler::scale_4ch(ImageRef src, MutableImageRef dst) {
  if (!valid(src, 4) || !valid(dst, 4)) return false;
  if (same_size(src, dst)) {
    copy_rows(src, dst, 4 * static_cast<size_t>(src.width));
    return true;
  }
  // The pixels are put together in padded rows first (see kScratchTail).
  const ptrdiff_t packed_stride = aligned_stride(4 * dst.width);
  if (!impl_->packed.reserve(static_cast<size_t>(packed_stride) * dst.height +
                             kScratchTail))
    return false;
  const MutableImageRef packed{impl_->packed.data(), dst.width, dst.height,
                               packed_stride};
  if (reduction_of(src.width, src.height, dst) == 2) {
    if (libyuv::ARGBScale(src.data, static_cast<int>(src.stride), src.width,
                          src.height, packed.data,
                          static_cast<int>(packed.stride), dst.width,
                          dst.height, libyuv::kFilterBox) != 0)
      return false;
  } else {
    // libswscale mixes the colour channels of packed RGB formats (it
    // resamples through YUV), so each channel is resampled as a plane of its
    // own. The alpha of a decoded frame is one value throughout: a fill, not
    // a resampling.
    MutableImageRef out[4];
    if (!impl_->scaled(dst, 4, out)) return false;
    const bool ok = impl_->scale_planes(
        src.width, src.height, 4, true, out,
        [&](int y, int rows, MutableImageRef* planes, uint8_t* spare) {
          uint8_t* const to_plane[4] = {planes[0].data, planes[1].data,
                                        planes[2].data, planes[3].data};
          split_rows(src, 4, y, rows, to_plane, planes[0].stride, spare);
        });
    if (!ok) return false;
    const int s = static_cast<int>(out[0].stride);
    libyuv::MergeARGBPlane(out[2].data, s, out[1].data, s, out[0].data, s,
                           out[3].data, s, packed.data,
                           static_cast<int>(packed.stride), dst.width,
                           dst.height);
  }
  copy_rows(as_const(packed), dst, 4 * static_cast<size_t>(dst.width));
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
  auto pack_rows = [&](int y, int rows, MutableImageRef plane) {
    for (int i = 0; i < rows; ++i)
      pack_gray({src.data + (y + i) * src.stride, src.width, 1, src.stride},
                layout, plane.data + i * plane.stride);
  };
  if (same_size(src, dst)) {
    pack_rows(0, src.height, dst);
    return true;
  }
  // Luma first: one plane to resample instead of four.
  MutableImageRef out[4];
  if (!impl_->scaled(dst, 1, out)) return false;
  if (!impl_->scale_planes(src.width, src.height, 1, false, out,
                           [&](int y, int rows, MutableImageRef* planes,
                               uint8_t*) { pack_rows(y, rows, planes[0]); }))
    return false;
  copy_rows(as_const(out[0]), dst, dst.width);
  return true;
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
  MutableImageRef out[4];
  if (!impl_->scaled(dst, 3, out)) return false;
  const bool ok = impl_->scale_planes(
      src.width, src.height, 3, false, out,
      [&](int y, int rows, MutableImageRef* planes, uint8_t* spare) {
        uint8_t* to_plane[4] = {};
        to_plane[layout.r] = planes[0].data;
        to_plane[layout.g] = planes[1].data;
        to_plane[layout.b] = planes[2].data;
        split_rows(src, layout.bytes_per_pixel, y, rows, to_plane,
                   planes[0].stride, spare);
      });
  if (!ok) return false;
  const uint8_t* const scaled[3] = {out[0].data, out[1].data, out[2].data};
  merge_3ch(scaled, out[0].stride, dst);
  return true;
}

}  // namespace cliptool
