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

#include "memory.h"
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
    advise_huge_pages(memory, size);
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

ImageRef as_const(MutableImageRef image) {
  return {image.data, image.width, image.height, image.stride};
}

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

// Planes are split off and resampled a strip of rows at a time, and each
// strip's finished destination rows are packed at once: from the split to the
// packing, the rows stay in a core's own cache instead of making round trips
// through memory. With equal heights (a 2048x1080 decode brought to
// 1920x1080) every strip finishes its own rows. A multiple of 4, so exact 1/2
// and 1/4 reductions never straddle strips.
constexpr ptrdiff_t kStripBytes = 256 * 1024;
int strip_rows(ptrdiff_t plane_stride, int planes) {
  const ptrdiff_t rows = (kStripBytes / (plane_stride * planes)) & ~3;
  return static_cast<int>(std::clamp<ptrdiff_t>(rows, 4, 256));
}

// Rows per band of scale_bands() for rows of `row_bytes` (source and
// resampled, all planes): a band stays in a core's own cache, and is tall
// enough that swscale's cost per call (it finishes each picture's last rows
// with plain C code) stays small.
constexpr ptrdiff_t kBandBytes = 512 * 1024;
int band_rows(ptrdiff_t row_bytes, int height) {
  const ptrdiff_t rows = std::clamp<ptrdiff_t>(kBandBytes / row_bytes, 16, 1024);
  return static_cast<int>(std::min<ptrdiff_t>(rows, height));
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
  // The resampler for the planes and geometry of the last call, all planes
  // in one: GRAY8 for one plane, YUV444P for three, YUVA444P for four. The
  // YUV formats resample every plane with the same filter and nothing else
  // (no colour conversion, no range change, no dithering of 8-bit samples),
  // the same bytes as each plane resampled alone; one call per strip for
  // all planes, and without the colour table GRAY8 rebuilds on every call.
  SwsContext* context = nullptr;
  // Equal heights (a 2048x1080 decode brought to 1920x1080): the rows
  // resample one by one, so bands of rows go through as pictures of their
  // own, into band-sized scratch instead of whole destination planes. The
  // resamplers of a full band and of the shorter last one.
  SwsContext* band_contexts[2] = {};
  AlignedBuffer strip;          // source rows of each plane, one strip
  AlignedBuffer scaled_planes;  // the planes at the destination size
  AlignedBuffer packed;         // 4-channel pixels at the destination size

  ~Impl() {
    sws_freeContext(context);
    for (SwsContext* band_context : band_contexts)
      sws_freeContext(band_context);
  }

  // Makes *slot resample `count` planes from src_width x src_height to
  // dst_width x dst_height; false when swscale refuses.
  static bool prepare(SwsContext** slot, int count, int src_width,
                      int src_height, int dst_width, int dst_height);

  bool scale_plane(ImageRef src, MutableImageRef dst);

  // Room for `count` planes of dst_width x dst_height in scaled_planes.
  bool scaled(int dst_width, int dst_height, int count,
              MutableImageRef planes[4]);

  // Resamples `count` planes of src_width x src_height to dst_width x
  // dst_height, a strip of rows at a time. produce(y, rows, planes, spare)
  // fills planes[k] with source rows y .. y+rows-1 of plane k (spare: one
  // more plane of scratch); consume(y, scaled) takes destination rows y ..
  // y+scaled[0].height-1 of every plane as soon as they are finished. Every
  // destination row is consumed once, in order.
  template <typename Produce, typename Consume>
  bool scale_planes(int src_width, int src_height, int dst_width,
                    int dst_height, int count, Produce produce,
                    Consume consume);

  // scale_planes() for equal heights, band by band.
  template <typename Produce, typename Consume>
  bool scale_bands(int src_width, int height, int dst_width, int count,
                   Produce produce, Consume consume);
};

bool Scaler::Impl::prepare(SwsContext** slot, int count, int src_width,
                           int src_height, int dst_width, int dst_height) {
  static constexpr AVPixelFormat kFormats[5] = {
      AV_PIX_FMT_NONE, AV_PIX_FMT_GRAY8, AV_PIX_FMT_NONE, AV_PIX_FMT_YUV444P,
      AV_PIX_FMT_YUVA444P};
  // Area averaging wherever the picture shrinks; where it only grows, area
  // averaging degenerates to bilinear, so take bicubic instead.
  const bool grows = dst_width >= src_width && dst_height >= src_height;
  *slot = sws_getCachedContext(
      *slot, src_width, src_height, kFormats[count], dst_width, dst_height,
      kFormats[count], grows ? SWS_BICUBIC : SWS_AREA, nullptr, nullptr,
      nullptr);
  return *slot != nullptr;
}

bool Scaler::Impl::scale_plane(ImageRef src, MutableImageRef dst) {
  if (same_size(src, dst)) {
    copy_rows(src, dst, src.width);
    return true;
  }
  // libswscale's vector code also reads whole vectors past the end of a
  // source row, so the caller's rows are copied into padded strips first
  // (see kScratchTail): its last row may end at the end of its memory.
  return scale_planes(
      src.width, src.height, dst.width, dst.height, 1,
      [&](int y, int rows, MutableImageRef* planes, uint8_t*) {
        copy_rows({src.data + y * src.stride, src.width, rows, src.stride},
                  planes[0], src.width);
      },
      [&](int y, const ImageRef* scaled) {
        copy_rows(scaled[0],
                  {dst.data + y * dst.stride, dst.width, scaled[0].height,
                   dst.stride},
                  dst.width);
      });
}

bool Scaler::Impl::scaled(int dst_width, int dst_height, int count,
                          MutableImageRef planes[4]) {
  const ptrdiff_t stride = aligned_stride(dst_width);
  const size_t plane_size = static_cast<size_t>(stride) * dst_height;
  if (!scaled_planes.reserve(plane_size * count + kScratchTail)) return false;
  for (int k = 0; k < count; ++k)
    planes[k] = {scaled_planes.data() + k * plane_size, dst_width, dst_height,
                 stride};
  return true;
}

template <typename Produce, typename Consume>
bool Scaler::Impl::scale_planes(int src_width, int src_height, int dst_width,
                                int dst_height, int count, Produce produce,
                                Consume consume) {
  if (src_height == dst_height)
    return scale_bands(src_width, src_height, dst_width, count, produce,
                       consume);
  const int reduction =
      reduction_of(src_width, src_height, {nullptr, dst_width, dst_height, 0});
  if (reduction == 0 && !prepare(&context, count, src_width, src_height,
                                 dst_width, dst_height))
    return false;
  MutableImageRef out[4];
  if (!scaled(dst_width, dst_height, count, out)) return false;
  const ptrdiff_t stride = aligned_stride(src_width);
  const int rows =
      feed_whole(src_width, src_height, {nullptr, dst_width, dst_height, 0})
          ? src_height
          : strip_rows(stride, count);
  const size_t plane_size = static_cast<size_t>(stride) * rows;
  if (!strip.reserve(plane_size * (count + 1) + kScratchTail)) return false;
  uint8_t* const spare = strip.data() + count * plane_size;
  MutableImageRef planes[4];
  for (int k = 0; k < count; ++k)
    planes[k] = {strip.data() + k * plane_size, src_width, rows, stride};
  const uint8_t* from[4] = {};
  int from_strides[4] = {};
  uint8_t* into[4] = {};
  int into_strides[4] = {};
  for (int k = 0; k < count; ++k) {
    from[k] = planes[k].data;
    from_strides[k] = static_cast<int>(stride);
    into[k] = out[k].data;
    into_strides[k] = static_cast<int>(out[k].stride);
  }

  int consumed = 0;  // destination rows handed to consume()
  auto hand_over = [&](int finished) {
    ImageRef done[4];
    for (int k = 0; k < count; ++k)
      done[k] = {out[k].data + consumed * out[k].stride, dst_width,
                 finished - consumed, out[k].stride};
    consume(consumed, done);
    consumed = finished;
  };
  int finished = 0;  // destination rows written so far
  for (int y = 0; y < src_height; y += rows) {
    const int height = std::min(rows, src_height - y);
    for (int k = 0; k < count; ++k) planes[k].height = height;
    produce(y, height, planes, spare);
    if (reduction != 0) {
      for (int k = 0; k < count; ++k)
        libyuv::ScalePlane(planes[k].data, static_cast<int>(stride), src_width,
                           height, out[k].data + (y / reduction) * out[k].stride,
                           static_cast<int>(out[k].stride), dst_width,
                           height / reduction, libyuv::kFilterBox);
      finished += height / reduction;
    } else {
      // swscale returns how many destination rows this strip finished; they
      // follow the ones before.
      const int made = sws_scale(context, from, from_strides, y, height, into,
                                 into_strides);
      if (made < 0) return false;
      finished += made;
    }
    finished = std::min(finished, dst_height);
    if (finished > consumed) hand_over(finished);
  }
  // Every row is written once the last strip is in.
  if (consumed < dst_height) hand_over(dst_height);
  return true;
}

template <typename Produce, typename Consume>
bool Scaler::Impl::scale_bands(int src_width, int height, int dst_width,
                               int count, Produce produce, Consume consume) {
  const ptrdiff_t src_stride = aligned_stride(src_width);
  const ptrdiff_t dst_stride = aligned_stride(dst_width);
  const int band = band_rows((src_stride + dst_stride) * count, height);
  const size_t src_plane = static_cast<size_t>(src_stride) * band;
  const size_t dst_plane = static_cast<size_t>(dst_stride) * band;
  if (!strip.reserve(src_plane * (count + 1) + kScratchTail) ||
      !scaled_planes.reserve(dst_plane * count + kScratchTail))
    return false;
  uint8_t* const spare = strip.data() + count * src_plane;
  MutableImageRef planes[4];
  const uint8_t* from[4] = {};
  int from_strides[4] = {};
  uint8_t* into[4] = {};
  int into_strides[4] = {};
  ImageRef done[4];
  for (int k = 0; k < count; ++k) {
    from[k] = strip.data() + k * src_plane;
    from_strides[k] = static_cast<int>(src_stride);
    into[k] = scaled_planes.data() + k * dst_plane;
    into_strides[k] = static_cast<int>(dst_stride);
  }
  for (int y = 0; y < height; y += band) {
    const int rows = std::min(band, height - y);
    SwsContext** slot = &band_contexts[rows == band ? 0 : 1];
    if (!prepare(slot, count, src_width, rows, dst_width, rows)) return false;
    for (int k = 0; k < count; ++k)
      planes[k] = {strip.data() + k * src_plane, src_width, rows, src_stride};
    produce(y, rows, planes, spare);
    if (sws_scale(*slot, from, from_strides, 0, rows, into, into_strides) < 0)
      return false;
    for (int k = 0; k < count; ++k)
      done[k] = {into[k], dst_width, rows, dst_stride};
    consume(y, done);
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
    copy_rows(as_const(packed), dst, 4 * static_cast<size_t>(dst.width));
    return true;
  }
  // libswscale mixes the colour channels of packed RGB formats (it
  // resamples through YUV), so each channel is resampled as a plane of its
  // own.
  return impl_->scale_planes(
      src.width, src.height, dst.width, dst.height, 4,
      [&](int y, int rows, MutableImageRef* planes, uint8_t* spare) {
        uint8_t* const to_plane[4] = {planes[0].data, planes[1].data,
                                      planes[2].data, planes[3].data};
        split_rows(src, 4, y, rows, to_plane, planes[0].stride, spare);
      },
      [&](int y, const ImageRef* scaled) {
        const int s = static_cast<int>(scaled[0].stride);
        const int rows = scaled[0].height;
        libyuv::MergeARGBPlane(scaled[2].data, s, scaled[1].data, s,
                               scaled[0].data, s, scaled[3].data, s,
                               packed.data, static_cast<int>(packed.stride),
                               dst.width, rows);
        copy_rows({packed.data, dst.width, rows, packed.stride},
                  {dst.data + y * dst.stride, dst.width, rows, dst.stride},
                  4 * static_cast<size_t>(dst.width));
      });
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
  return impl_->scale_planes(
      src.width, src.height, dst.width, dst.height, 1,
      [&](int y, int rows, MutableImageRef* planes, uint8_t*) {
        pack_rows(y, rows, planes[0]);
      },
      [&](int y, const ImageRef* scaled) {
        copy_rows(scaled[0],
                  {dst.data + y * dst.stride, dst.width, scaled[0].height,
                   dst.stride},
                  dst.width);
      });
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
  return impl_->scale_planes(
      src.width, src.height, dst.width, dst.height, 3,
      [&](int y, int rows, MutableImageRef* planes, uint8_t* spare) {
        uint8_t* to_plane[4] = {};
        to_plane[layout.r] = planes[0].data;
        to_plane[layout.g] = planes[1].data;
        to_plane[layout.b] = planes[2].data;
        split_rows(src, layout.bytes_per_pixel, y, rows, to_plane,
                   planes[0].stride, spare);
      },
      [&](int y, const ImageRef* scaled) {
        // Our own loop, not a library's: it writes exactly the rows' bytes.
        const uint8_t* const from[3] = {scaled[0].data, scaled[1].data,
                                        scaled[2].data};
        merge_3ch(from, scaled[0].stride,
                  {dst.data + y * dst.stride, dst.width, scaled[0].height,
                   dst.stride});
      });
}

}  // namespace cliptool
