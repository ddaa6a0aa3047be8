// Resampling of one plane to any size, into 8 bits: the whole source rectangle onto
// the whole destination rectangle with an area (box-average) filter, aspect
// ratio not kept. Stands in for the image-processing library's planar scaler.
#ifndef TAVRO_SYSMEDIA_LUMAGRAB_SCALE_H_
#define TAVRO_SYSMEDIA_LUMAGRAB_SCALE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "sysmedia/media.h"

namespace sysmedia {

// A read-only view of a plane of one-component samples; `stride` (bytes per
// row) may exceed the row's bytes. `format` is AV_PIX_FMT_GRAY8 or one of the
// deeper GRAY formats (GRAY10LE, GRAY16BE, ...).
struct PlaneView {
  const uint8_t* data;
  int width;
  int height;
  int stride;
  AVPixelFormat format = AV_PIX_FMT_GRAY8;
};

// A writable 8-bit plane.
struct MutablePlaneView {
  uint8_t* data;
  int width;
  int height;
  int stride;
};

// Keeps its filter set-up between calls and rebuilds it only when a size
// changes, so a run of same-sized frames allocates nothing per frame.
// 8-bit planes go to the clip tools' shared scaler (cliptool::Scaler) when
// the build has it. A plane at least four times the destination's size in
// both directions is first reduced by an exact 1/2 or 1/4 box average: the
// same averages as the area filter at whole-multiple ratios, within ~54 dB of
// them at others, for about a quarter of the work (~1 ms a 4K frame).
// Not thread-safe; one per thread.
class PlaneScaler {
 public:
  PlaneScaler();
  ~PlaneScaler();
  PlaneScaler(const PlaneScaler&) = delete;
  PlaneScaler& operator=(const PlaneScaler&) = delete;

  // Resamples all of `source` into all of `destination`, also when the sizes
  // are equal. Deeper samples are reduced to 8 bits by dropping the low bits
  // (so 10-bit 64 and 940 become 16 and 235); values are never range-mapped.
  // Returns false when the sizes cannot be handled or memory runs out;
  // `destination` is then unchanged.
  bool scale(const PlaneView& source, const MutablePlaneView& destination);

 private:
  SwsContextPtr context_;  // deeper planes
  std::vector<uint8_t> padded_;  // its output in padded rows, before the copy out
  struct Shared;           // the shared 8-bit scaler and the reduced plane
  std::unique_ptr<Shared> shared_;
};

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_LUMAGRAB_SCALE_H_
