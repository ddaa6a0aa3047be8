#include "sysmedia/lumagrab_scale.h"

#include <new>

#ifdef SYSMEDIA_HAVE_CLIPTOOL
#include "scale.h"
#endif

namespace sysmedia {

#ifdef SYSMEDIA_HAVE_CLIPTOOL
struct PlaneScaler::Shared {
  cliptool::Scaler scaler;
};
#else
struct PlaneScaler::Shared {};
#endif

PlaneScaler::PlaneScaler() : shared_(new (std::nothrow) Shared()) {}

PlaneScaler::~PlaneScaler() = default;

bool PlaneScaler::scale(const PlaneView& source, const MutablePlaneView& destination) {
#ifdef SYSMEDIA_HAVE_CLIPTOOL
  if (source.format == AV_PIX_FMT_GRAY8) {
    if (!shared_) return false;
    return shared_->scaler.scale_planar8(
        {source.data, source.width, source.height, source.stride},
        {destination.data, destination.width, destination.height, destination.stride});
  }
#endif
  // GRAY in and out: libswscale treats both ends as full range, so the
  // values are resampled and never range-converted.
  SwsContext* context = sws_getCachedContext(
      context_.release(), source.width, source.height, source.format, destination.width,
      destination.height, AV_PIX_FMT_GRAY8, SWS_AREA, nullptr, nullptr, nullptr);
  context_.reset(context);
  if (context == nullptr) return false;
  const uint8_t* const source_planes[4] = {source.data, nullptr, nullptr, nullptr};
  const int source_strides[4] = {source.stride, 0, 0, 0};
  uint8_t* const destination_planes[4] = {destination.data, nullptr, nullptr, nullptr};
  const int destination_strides[4] = {destination.stride, 0, 0, 0};
  return sws_scale(context, source_planes, source_strides, 0, source.height, destination_planes,
                   destination_strides) == destination.height;
}

}  // namespace sysmedia
