// Bringing a decoded picture to the caller's size: the whole source rectangle
// onto the whole destination rectangle, aspect ratio not kept, nothing
// cropped, no border. Shrinking averages each destination pixel's footprint
// (area filter, libswscale); enlarging uses a bicubic filter. Exact 1/2 and
// 1/4 reductions use libyuv's box filter, which gives the same averages
// faster (4-channel halving may round a level high). Channels are resampled
// independently and alike, so the byte order of 4-channel pixels does not
// matter.
//
// Sizes: every width and height at least 1; strides at least the row's bytes;
// source and destination must not overlap. A function that returns false
// (bad arguments, or scratch memory that could not be allocated) may have
// written part of the destination.
//
// Thread safety: a Scaler is used by one thread at a time; give each thread
// its own.
//
// On AMD processors the first Scaler sets FFmpeg's process-wide "slow
// gather" CPU flag, which keeps libswscale (and any FFmpeg code in the
// process) off kernels built on AVX2 gathers: slower there, same results.
#ifndef CLIPTOOL_SCALE_H_
#define CLIPTOOL_SCALE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image.h"

namespace cliptool {

// One per thread; keeps the resampler's state between calls of the same
// geometry, and its scratch buffers, so a run of same-sized frames allocates
// once.
class Scaler {
 public:
  Scaler();
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // Whole source onto whole destination, 4 interleaved 8-bit channels
  // treated alike (any byte order). Equal sizes copy.
  bool scale_4ch(ImageRef src, MutableImageRef dst);

  // Whole 8-bit plane onto whole destination plane; src stride may exceed
  // width. Equal sizes copy (the same bytes an identity resampling gives).
  bool scale_planar8(ImageRef src, MutableImageRef dst);

  // Brings `src` (pixels in `layout`) to dst.width x dst.height and packs it
  // as greyscale, one gray_of() byte a pixel (pack.h), into `dst`. Same
  // picture as scale_4ch() then pack_gray(), up to rounding (luma is taken
  // before resampling, which resamples one plane instead of four); several
  // times faster.
  bool scale_to_gray(ImageRef src, PixelLayout layout, MutableImageRef dst);

  // As scale_to_gray(), packing R, G, B bytes (3 a pixel) into `dst`; the
  // same bytes as scale_4ch() then pack_rgb(), without resampling the
  // fourth channel.
  bool scale_to_rgb(ImageRef src, PixelLayout layout, MutableImageRef dst);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cliptool

#endif  // CLIPTOOL_SCALE_H_
