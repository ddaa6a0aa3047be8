// Resampling of one 8-bit plane to any size: the whole source rectangle onto
// the whole destination rectangle with an area (box-average) filter, aspect
// ratio not kept. Stands in for the image-processing library's planar scaler.
#ifndef TAVRO_SYSMEDIA_LUMAGRAB_SCALE_H_
#define TAVRO_SYSMEDIA_LUMAGRAB_SCALE_H_

#include <cstdint>

#include "sysmedia/media.h"

namespace sysmedia {

// A read-only view of an 8-bit plane; `stride` (bytes per row) may exceed
// `width`.
struct PlaneView {
  const uint8_t* data;
  int width;
  int height;
  int stride;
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
// Not thread-safe; one per thread.
class PlaneScaler {
 public:
  // Resamples all of `source` into all of `destination`, also when the sizes
  // are equal. Returns false when the sizes cannot be handled or memory runs
  // out; `destination` is then unchanged.
  bool scale(const PlaneView& source, const MutablePlaneView& destination);

 private:
  SwsContextPtr context_;
};

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_LUMAGRAB_SCALE_H_
