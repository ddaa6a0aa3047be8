#include "sysmedia/sampler_picture.h"

#include <cstring>

namespace sysmedia {

PictureMaker::PictureMaker(int width, int height, int rotation, ColourTags track)
    : width_(width), height_(height), rotation_(rotation), track_colour_(track) {}

void turn_rgb(const uint8_t* from, int width, int height, int rotation, uint8_t* to) {
  const size_t row = static_cast<size_t>(width) * 3;
  if (rotation == 0) {
    std::memcpy(to, from, row * height);
    return;
  }
  if (rotation == 180) {
    for (int y = 0; y < height; ++y) {
      const uint8_t* in = from + (height - 1 - y) * row;
      uint8_t* out = to + y * row;
      for (int x = 0; x < width; ++x) {
        std::memcpy(out + 3 * x, in + 3 * (width - 1 - x), 3);
      }
    }
    return;
  }
  // The turned picture is height wide and width tall.
  const int out_width = height;
  const int out_height = width;
  for (int y = 0; y < out_height; ++y) {
    uint8_t* out = to + static_cast<size_t>(y) * out_width * 3;
    for (int x = 0; x < out_width; ++x) {
      // Clockwise: the top row comes from the left column, read upwards;
      // anticlockwise: from the right column, read downwards.
      int source_x = rotation == 90 ? y : width - 1 - y;
      int source_y = rotation == 90 ? height - 1 - x : x;
      std::memcpy(out + 3 * x, from + source_y * row + 3 * static_cast<size_t>(source_x), 3);
    }
  }
}

bool PictureMaker::make(const AVFrame& frame, uint8_t* rgb) {
  const bool quarter = rotation_ == 90 || rotation_ == 270;
  const int scaled_width = quarter ? height_ : width_;
  const int scaled_height = quarter ? width_ : height_;
  // Area averaging when shrinking (it is bilinear when enlarging); full
  // chroma interpolation so colour edges stay where the luma edges are.
  // sws_getCachedContext frees the old context whenever it makes a new one.
  SwsContext* previous = scaler_.get();
  SwsContext* scaler = sws_getCachedContext(
      scaler_.release(), frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
      scaled_width, scaled_height, AV_PIX_FMT_RGB24,
      SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  scaler_.reset(scaler);
  if (scaler == nullptr) return false;
  const bool same_input = frame.width == scaled_from_.width &&
                          frame.height == scaled_from_.height && frame.format == scaled_from_.format;
  if (scaler != previous || !same_input) {
    // A new context (possibly at the old address) starts with default colour details.
    scaled_from_ = {frame.width, frame.height, frame.format};
    colour_ = Colour{AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED};
  }
  Colour colour = frame_colour(frame, track_colour_);
  if (colour.matrix != colour_.matrix || colour.range != colour_.range) {
    const int* coefficients = sws_getCoefficients(sws_matrix(colour.matrix));
    // RGB output is always full range.
    sws_setColorspaceDetails(scaler, coefficients, colour.range == AVCOL_RANGE_JPEG ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    colour_ = colour;
  }

  uint8_t* target = rgb;
  if (rotation_ != 0) {
    unturned_.resize(picture_bytes());
    target = unturned_.data();
  }
  uint8_t* planes[4] = {target, nullptr, nullptr, nullptr};
  int strides[4] = {scaled_width * 3, 0, 0, 0};
  int rows = sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides);
  if (rows != scaled_height) return false;
  if (rotation_ != 0) turn_rgb(target, scaled_width, scaled_height, rotation_, rgb);
  return true;
}

}  // namespace sysmedia
