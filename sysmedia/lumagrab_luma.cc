#include "sysmedia/lumagrab_luma.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace sysmedia {

LumaTable video_to_full_table() {
  LumaTable table{};
  for (int i = 0; i < 256; ++i) {
    double value = std::round((i - 16) * 255.0 / 219.0);
    int level = static_cast<int>(value);
    if (level < 0) level = 0;
    if (level > 255) level = 255;
    table[i] = static_cast<uint8_t>(level);
  }
  return table;
}

LumaTable full_to_full_table() {
  LumaTable video = video_to_full_table();
  LumaTable table{};
  for (int i = 0; i < 256; ++i) {
    int video_level = static_cast<int>(std::lround(16.0 + i * 219.0 / 255.0));
    table[i] = video[video_level];
  }
  return table;
}

namespace {

// The GRAY format whose samples are stored like a luma plane of `depth` bits
// in 16-bit words; AV_PIX_FMT_NONE when there is none.
AVPixelFormat deep_gray_format(int depth, bool big_endian) {
  switch (depth) {
    case 9:
      return big_endian ? AV_PIX_FMT_GRAY9BE : AV_PIX_FMT_GRAY9LE;
    case 10:
      return big_endian ? AV_PIX_FMT_GRAY10BE : AV_PIX_FMT_GRAY10LE;
    case 12:
      return big_endian ? AV_PIX_FMT_GRAY12BE : AV_PIX_FMT_GRAY12LE;
    case 14:
      return big_endian ? AV_PIX_FMT_GRAY14BE : AV_PIX_FMT_GRAY14LE;
    case 16:
      return big_endian ? AV_PIX_FMT_GRAY16BE : AV_PIX_FMT_GRAY16LE;
    default:
      return AV_PIX_FMT_NONE;
  }
}

}  // namespace

LumaPath luma_path(AVPixelFormat format, const Colour& colour, AVPixelFormat* plane_format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  if (desc == nullptr) return LumaPath::kConvert;
  const uint64_t not_luma = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                            AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_FLOAT;
  const AVComponentDescriptor& luma = desc->comp[0];
  if ((desc->flags & not_luma) != 0 || desc->nb_components < 1 || luma.plane != 0 ||
      luma.offset != 0) {
    return LumaPath::kConvert;
  }
  AVPixelFormat gray = AV_PIX_FMT_NONE;
  if (luma.step == 1 && luma.depth == 8 && luma.shift == 0) {
    gray = AV_PIX_FMT_GRAY8;
  } else if (luma.step == 2 && luma.depth > 8) {
    // Samples kept in the high bits (P010 and the like) read as 16-bit.
    const bool big_endian = (desc->flags & AV_PIX_FMT_FLAG_BE) != 0;
    gray = deep_gray_format(luma.shift == 0 ? luma.depth : 16, big_endian);
    if (luma.shift != 0 && luma.shift + luma.depth != 16) gray = AV_PIX_FMT_NONE;
  }
  if (gray == AV_PIX_FMT_NONE) return LumaPath::kConvert;
  if (plane_format != nullptr) *plane_format = gray;
  return colour.range == AVCOL_RANGE_JPEG ? LumaPath::kFullPlane : LumaPath::kVideoPlane;
}

LumaRenderer::~LumaRenderer() {
  av_free(scaled_);
  av_free(deep_);
}

bool LumaRenderer::init(int width, int height) {
  if (width < 1 || height < 1 || width > kMaxLumaSide || height > kMaxLumaSide) return false;
  width_ = width;
  height_ = height;
  // libswscale's vector code may store a few bytes past a row's end, out of
  // sanitizers' sight: every row it writes here keeps 64 spare bytes.
  stride_ = FFALIGN(width, 64) + 64;
  av_free(scaled_);
  scaled_ = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(stride_) * height_));
  // The 16-bit plane is made on the first deeper picture: most clips have none.
  av_free(deep_);
  deep_ = nullptr;
  deep_stride_ = FFALIGN(width * 2, 64) + 64;
  return scaled_ != nullptr;
}

bool LumaRenderer::scale_deep(const AVFrame& frame, AVPixelFormat plane_format) {
  if (deep_ == nullptr) {
    deep_ = static_cast<uint16_t*>(av_mallocz(static_cast<size_t>(deep_stride_) * height_));
    if (deep_ == nullptr) return false;
  }
  // GRAY in and out: resampled, never range-converted. Sixteen bits keep
  // the fraction the area average gives, for the rounding after.
  SwsContext* context = sws_getCachedContext(deep_scaler_.release(), frame.width, frame.height,
                                             plane_format, width_, height_, AV_PIX_FMT_GRAY16,
                                             SWS_AREA, nullptr, nullptr, nullptr);
  deep_scaler_.reset(context);
  if (context == nullptr) return false;
  const uint8_t* const source_planes[4] = {frame.data[0], nullptr, nullptr, nullptr};
  const int source_strides[4] = {frame.linesize[0], 0, 0, 0};
  uint8_t* const planes[4] = {reinterpret_cast<uint8_t*>(deep_), nullptr, nullptr, nullptr};
  const int strides[4] = {deep_stride_, 0, 0, 0};
  return sws_scale(context, source_planes, source_strides, 0, frame.height, planes, strides) ==
         height_;
}

void LumaRenderer::map_deep_rows(const LumaTable& table, uint8_t* output) const {
  for (int y = 0; y < height_; ++y) {
    const uint16_t* row = deep_ + static_cast<size_t>(y) * (deep_stride_ / 2);
    uint8_t* out = output + static_cast<size_t>(y) * width_;
    for (int x = 0; x < width_; ++x) {
      // A deeper sample's top eight bits are its 8-bit level; the bits below
      // round it (10-bit 941 is 235.25, 942 is 235.5).
      const int level = (row[x] + 128) >> 8;
      out[x] = table[level > 255 ? 255 : level];
    }
  }
}

void LumaRenderer::map_rows(const LumaTable& table, uint8_t* output) const {
  for (int y = 0; y < height_; ++y) {
    const uint8_t* row = scaled_ + static_cast<size_t>(y) * stride_;
    uint8_t* out = output + static_cast<size_t>(y) * width_;
    for (int x = 0; x < width_; ++x) out[x] = table[row[x]];
  }
}

bool LumaRenderer::render(const AVFrame& frame, ColourTags track, uint8_t* output) {
  if (scaled_ == nullptr || frame.width < 1 || frame.height < 1) return false;
  const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
  const Colour colour = frame_colour(frame, track);
  const MutablePlaneView scaled{scaled_, width_, height_, stride_};
  AVPixelFormat plane_format = AV_PIX_FMT_GRAY8;
  const LumaPath path = luma_path(format, colour, &plane_format);
  switch (path) {
    case LumaPath::kVideoPlane:
    case LumaPath::kFullPlane:
      if (plane_format != AV_PIX_FMT_GRAY8) {
        if (!scale_deep(frame, plane_format)) return false;
        map_deep_rows(path == LumaPath::kVideoPlane ? video_table_ : full_table_, output);
        return true;
      }
      if (!scaler_.scale(
              {frame.data[0], frame.width, frame.height, frame.linesize[0], plane_format}, scaled)) {
        return false;
      }
      map_rows(path == LumaPath::kVideoPlane ? video_table_ : full_table_, output);
      return true;
    case LumaPath::kConvert:
      break;
  }
  // One libswscale pass does the conversion and the resampling; GRAY8 output
  // is full range. The
  // context is rebuilt only when the picture's format, size or colour change.
  const ConvertKey key{frame.width, frame.height, format, colour.matrix, colour.range};
  if (!converter_ || !(key == converter_key_)) {
    // The ranges go in before initialisation: libswscale does not apply a
    // later range change to every kind of source.
    converter_.reset(sws_alloc_context());
    if (!converter_) return false;
    SwsContext* converter = converter_.get();
    const bool source_full = colour.range == AVCOL_RANGE_JPEG;
    if (av_opt_set_int(converter, "srcw", frame.width, 0) < 0 ||
        av_opt_set_int(converter, "srch", frame.height, 0) < 0 ||
        av_opt_set_int(converter, "src_format", format, 0) < 0 ||
        av_opt_set_int(converter, "src_range", source_full, 0) < 0 ||
        av_opt_set_int(converter, "dstw", width_, 0) < 0 ||
        av_opt_set_int(converter, "dsth", height_, 0) < 0 ||
        av_opt_set_int(converter, "dst_format", AV_PIX_FMT_GRAY8, 0) < 0 ||
        av_opt_set_int(converter, "dst_range", 1, 0) < 0 ||
        av_opt_set_int(converter, "sws_flags", SWS_AREA, 0) < 0 ||
        sws_init_context(converter, nullptr, nullptr) < 0) {
      converter_.reset();
      return false;
    }
    // For RGB sources the destination table picks the luma weights.
    const int* coefficients = sws_getCoefficients(sws_matrix(colour.matrix));
    if (sws_setColorspaceDetails(converter, coefficients, source_full, coefficients, 1, 0,
                                 1 << 16, 1 << 16) < 0) {
      converter_.reset();
      return false;
    }
    converter_key_ = key;
  }
  uint8_t* const planes[4] = {scaled_, nullptr, nullptr, nullptr};
  const int strides[4] = {stride_, 0, 0, 0};
  if (sws_scale(converter_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) !=
      height_) {
    return false;
  }
  map_rows(full_table_, output);
  return true;
}

}  // namespace sysmedia
