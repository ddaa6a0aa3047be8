#include "sysmedia/lumagrab_scale.h"

#include <cstring>
#include <new>
#include <vector>

#ifdef SYSMEDIA_HAVE_CLIPTOOL
#include "scale.h"
#endif

namespace sysmedia {

#ifdef SYSMEDIA_HAVE_CLIPTOOL
struct PlaneScaler::Shared {
  cliptool::Scaler reduce;  // exact 1/2 and 1/4 box reductions
  cliptool::Scaler area;    // the final resampling
  std::vector<uint8_t> reduced;
};

namespace {

// The exact box reduction (4, 2 or 1 for none) that still leaves at least a
// halving for the area filter.
int box_factor(const PlaneView& source, const MutablePlaneView& destination) {
  for (int factor : {4, 2}) {
    if (source.width % factor == 0 && source.height % factor == 0 &&
        source.width / factor >= 2 * destination.width &&
        source.height / factor >= 2 * destination.height) {
      return factor;
    }
  }
  return 1;
}

}  // namespace
#else
struct PlaneScaler::Shared {};
#endif

PlaneScaler::PlaneScaler() : shared_(new (std::nothrow) Shared()) {}

PlaneScaler::~PlaneScaler() = default;

bool PlaneScaler::scale(const PlaneView& source, const MutablePlaneView& destination) {
#ifdef SYSMEDIA_HAVE_CLIPTOOL
  if (source.format == AV_PIX_FMT_GRAY8) {
    if (!shared_) return false;
    cliptool::ImageRef from{source.data, source.width, source.height, source.stride};
    const cliptool::MutableImageRef to{destination.data, destination.width, destination.height,
                                       destination.stride};
    const int factor = box_factor(source, destination);
    if (factor > 1) {
      const int width = source.width / factor;
      const int height = source.height / factor;
      std::vector<uint8_t>& reduced = shared_->reduced;
      const size_t bytes = static_cast<size_t>(width) * height;
      if (reduced.size() != bytes) {
        reduced.clear();
        reduced.shrink_to_fit();
        reduced.resize(bytes);
      }
      if (!shared_->reduce.scale_planar8(from, {reduced.data(), width, height, width})) {
        return false;
      }
      from = {reduced.data(), width, height, width};
    }
    return shared_->area.scale_planar8(from, to);
  }
#endif
  // GRAY in and out: libswscale treats both ends as full range, so the
  // values are resampled and never range-converted.
  SwsContext* context = sws_getCachedContext(
      context_.release(), source.width, source.height, source.format, destination.width,
      destination.height, AV_PIX_FMT_GRAY8, SWS_AREA, nullptr, nullptr, nullptr);
  context_.reset(context);
  if (context == nullptr) return false;
  // libswscale's vector code may store past the end of a row, so it writes into rows of
  // whole 64-byte lines with a spare line after them, which are then copied out.
  const int padded_stride = (destination.width + 63) & ~63;
  try {
    padded_.resize(static_cast<size_t>(padded_stride) * destination.height + 64);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const uint8_t* const source_planes[4] = {source.data, nullptr, nullptr, nullptr};
  const int source_strides[4] = {source.stride, 0, 0, 0};
  uint8_t* const destination_planes[4] = {padded_.data(), nullptr, nullptr, nullptr};
  const int destination_strides[4] = {padded_stride, 0, 0, 0};
  if (sws_scale(context, source_planes, source_strides, 0, source.height, destination_planes,
                destination_strides) != destination.height) {
    return false;
  }
  for (int y = 0; y < destination.height; ++y) {
    std::memcpy(destination.data + static_cast<ptrdiff_t>(y) * destination.stride,
                padded_.data() + static_cast<size_t>(y) * padded_stride, destination.width);
  }
  return true;
}

}  // namespace sysmedia
