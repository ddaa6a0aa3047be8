// Turns a decoded frame into one output picture of the frame sampler:
// upright, stretched to exactly w x h, packed RGB (3 bytes per pixel, rows
// top to bottom, no padding), converted with the frame's own colour matrix
// and range.
//
// High-dynamic-range pictures (PQ or HLG transfer, BT.2020 primaries as
// phones record them) come out as standard-range BT.709 RGB like every
// other: linear light through libzimg (FFmpeg's zscale filter), BT.709
// primaries, Hable's tone curve (FFmpeg's tonemap filter), BT.709 transfer.
// That runs on the picture already shrunk to the output size, so its cost
// does not grow with the clip's resolution.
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

extern "C" {
#include <libavfilter/avfilter.h>
}

namespace sysmedia {

struct FilterGraphFreer {
  void operator()(AVFilterGraph* graph) const;
};
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphFreer>;

// The tone mapping of high-dynamic-range pictures to standard-range BT.709
// RGB. One per thread; it keeps its filter graph (single-threaded) between
// pictures of one size. libavfilter, with the thirty-odd libraries it
// pulls in, is loaded on the first HDR picture, not at every start.
class ToneMapper {
 public:
  // Converts `picture`, a YUV 4:4:4 16-bit picture carrying its colour tags
  // and light-level side data, into packed RGB of its own size (width x 3
  // bytes a row). Takes the picture. False when the filters fail.
  bool convert(FramePtr picture, uint8_t* rgb);

 private:
  bool build(const AVFrame& picture);

  FilterGraphPtr graph_;
  AVFilterContext* source_ = nullptr;  // owned by graph_
  AVFilterContext* sink_ = nullptr;    // owned by graph_
  int width_ = 0;
  int height_ = 0;
  int64_t count_ = 0;  // time stamps for the pictures fed in
  FramePtr converted_;
};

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
  // The high-dynamic-range path: shrinks `frame` to scaled_width x
  // scaled_height, still YUV, then tone-maps it into `target`.
  bool make_tone_mapped(const AVFrame& frame, const Colour& colour, const Light& light,
                        int scaled_width, int scaled_height, uint8_t* target);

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
  SwsContextPtr hdr_scaler_;       // shrinks high-dynamic-range frames
  ToneMapper tone_mapper_;
};

// Turns a packed RGB picture of width x height clockwise by `rotation`
// degrees (0, 90, 180, 270) into `to`; for 90 and 270 the result is
// height x width.
void turn_rgb(const uint8_t* from, int width, int height, int rotation, uint8_t* to);

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_SAMPLER_PICTURE_H_
