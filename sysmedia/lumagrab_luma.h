// Turns one decoded picture into an output frame of tavro-lumagrab: its luma,
// resampled to w x h and expanded from video range (16-235) to full range
// (0-255), rows packed.
//
// Every source means the same: an 8-bit video-range luma plane is resampled
// as it stands and put through the video-to-full table; an 8-bit full-range
// plane is resampled as it stands and put through that table composed with
// the full-to-video mapping. A deeper luma plane (9 to 16 bits) is resampled
// at 16 bits and rounded to the nearest 8-bit level (10-bit 64, 941 and 942
// become 16, 235 and 236), then takes the table of its range.
// Anything else (RGB, palette, packed YUV) is converted by libswscale to 8-bit
// full-range luma at w x h in one step, then treated as full range.
#ifndef TAVRO_SYSMEDIA_LUMAGRAB_LUMA_H_
#define TAVRO_SYSMEDIA_LUMAGRAB_LUMA_H_

#include <array>
#include <cstdint>
#include <memory>

#include "sysmedia/lumagrab_scale.h"
#include "sysmedia/media.h"

namespace sysmedia {

// Largest accepted output width and height. Larger sizes are refused before
// the clip is opened (64 MiB per frame buffer at most).
inline constexpr int64_t kMaxLumaSide = 8192;

using LumaTable = std::array<uint8_t, 256>;

// Entry i is (i - 16) * 255 / 219 rounded half away from zero, clamped to
// 0..255: 16 -> 0, 128 -> 130, 235 -> 255.
LumaTable video_to_full_table();

// Entry i maps a full-range luma value to video range (16 + i * 219 / 255,
// rounded) and then through video_to_full_table.
LumaTable full_to_full_table();

// How a picture's luma is obtained.
enum class LumaPath {
  kVideoPlane,  // plane 0 is video-range luma: used directly
  kFullPlane,   // plane 0 is full-range luma: used directly
  kConvert,     // converted by libswscale
};

// Chooses the path for a picture of `format` with the resolved `colour`.
// For the plane paths *plane_format (when not null) receives the GRAY format
// that reads plane 0 as it is stored.
LumaPath luma_path(AVPixelFormat format, const Colour& colour,
                   AVPixelFormat* plane_format = nullptr);

// Reusable buffers and scaler state for one run. Not thread-safe.
class LumaRenderer {
 public:
  LumaRenderer() = default;
  LumaRenderer(const LumaRenderer&) = delete;
  LumaRenderer& operator=(const LumaRenderer&) = delete;
  ~LumaRenderer();

  // Allocates the buffers for w x h output frames (1 <= w, h <= kMaxLumaSide).
  // Returns false when the size is out of range or memory runs out.
  bool init(int width, int height);

  // Writes the w x h output frame of `frame` to `output` (w * h bytes, rows
  // packed). `track` supplies the colour tags a frame lacks. Returns false
  // when the picture's format cannot be converted; `output` may then hold
  // anything.
  bool render(const AVFrame& frame, ColourTags track, uint8_t* output);

 private:
  // Maps `scaled_` through `table` into the packed output.
  void map_rows(const LumaTable& table, uint8_t* output) const;
  // Resamples a deeper plane into `deep_`; false when libswscale cannot.
  bool scale_deep(const AVFrame& frame, AVPixelFormat plane_format);
  // Rounds `deep_` to 8 bits and maps it through `table` into the output.
  void map_deep_rows(const LumaTable& table, uint8_t* output) const;

  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;             // bytes per row of scaled_, aligned for SIMD
  uint8_t* scaled_ = nullptr;  // av_malloc'ed, stride_ * height_ bytes
  PlaneScaler scaler_;
  // Deeper planes: resampled into 16-bit samples, rounded to 8 bits after.
  SwsContextPtr deep_scaler_;
  uint16_t* deep_ = nullptr;  // av_malloc'ed, deep_stride_ * height_ bytes
  int deep_stride_ = 0;       // bytes per row of deep_
  // What converter_ was built for.
  struct ConvertKey {
    int width;
    int height;
    AVPixelFormat format;
    AVColorSpace matrix;
    AVColorRange range;
    bool operator==(const ConvertKey&) const = default;
  };
  SwsContextPtr converter_;
  ConvertKey converter_key_{};
  LumaTable video_table_ = video_to_full_table();
  LumaTable full_table_ = full_to_full_table();
};

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_LUMAGRAB_LUMA_H_
