// Turns a decoded frame into one output picture of the frame sampler:
// upright, stretched to exactly w x h, packed RGB (3 bytes per pixel, rows
// top to bottom, no padding), converted with the frame's own colour matrix
// and range.
//
// The whole stored picture is resampled once, straight to the size it has
// before the quarter turns (h x w for 90 and 270 degrees), and the small
// result is then turned: the same picture as turning first and fitting
// after, at a fraction of the cost.
//
// Threads: one PictureMaker per thread; it keeps its scaler between calls.
#ifndef TAVRO_SYSMEDIA_SAMPLER_PICTURE_H_
#define TAVRO_SYSMEDIA_SAMPLER_PICTURE_H_

#include <cstdint>
#include <vector>

#include "sysmedia/media.h"

namespace sysmedia {

class PictureMaker {
 public:
  // width x height is the output size; rotation is 0, 90, 180 or 270
  // degrees clockwise; track gives the colour tags frames may lack.
  PictureMaker(int width, int height, int rotation, ColourTags track);

  // Writes the picture for `frame` into rgb (width x height x 3 bytes).
  // False when the frame's format cannot be converted.
  bool make(const AVFrame& frame, uint8_t* rgb);

  size_t picture_bytes() const { return static_cast<size_t>(width_) * height_ * 3; }

 private:
  int width_;
  int height_;
  int rotation_;
  ColourTags track_colour_;
  SwsContextPtr scaler_;
  struct Input {
    int width;
    int height;
    int format;
  } scaled_from_{0, 0, -1};  // the frame layout scaler_ was made for
  Colour colour_{AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED};
  std::vector<uint8_t> unturned_;  // the picture before its quarter turns
};

// Turns a packed RGB picture of width x height clockwise by `rotation`
// degrees (0, 90, 180, 270) into `to`; for 90 and 270 the result is
// height x width.
void turn_rgb(const uint8_t* from, int width, int height, int rotation, uint8_t* to);

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_SAMPLER_PICTURE_H_
