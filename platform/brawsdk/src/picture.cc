#include "picture.h"

#include <turbojpeg.h>

#include <array>

#include "BlackmagicRawAPI.h"

namespace brawsdk {

const char kGammaFilm[] = "Blackmagic Design Film";
const char kGammaVideo[] = "Blackmagic Design Video";

bool parse_gamma(const std::string& text, Gamma* out) {
  if (text == kGammaFilm) {
    *out = Gamma::kFilm;
  } else if (text == kGammaVideo) {
    *out = Gamma::kVideo;
  } else {
    return false;
  }
  return true;
}

uint8_t film_value(uint8_t v) { return static_cast<uint8_t>(32 + (v * 192 + 127) / 255); }

unsigned scale_divisor(uint32_t scale) {
  switch (scale) {
    case blackmagicRawResolutionScaleFull: return 1;
    case blackmagicRawResolutionScaleHalf: return 2;
    case blackmagicRawResolutionScaleQuarter: return 4;
    case blackmagicRawResolutionScaleEighth: return 8;
    default: return 0;
  }
}

PictureDecoder::PictureDecoder() : handle_(tjInitDecompress()) {}

PictureDecoder::~PictureDecoder() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

bool PictureDecoder::decode(const uint8_t* jpeg, size_t size, uint32_t width, uint32_t height,
                            uint32_t scale, uint32_t format, Gamma gamma, DecodedPicture* out,
                            std::string* why) {
  const unsigned divisor = scale_divisor(scale);
  const bool rgba = format == blackmagicRawResourceFormatRGBAU8;
  if (divisor == 0 || (!rgba && format != blackmagicRawResourceFormatBGRAU8)) {
    *why = "unknown scale or resource format";
    return false;
  }
  if (handle_ == nullptr || size > 0xFFFFFFFFul) {
    *why = "decoder unavailable";
    return false;
  }
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  auto* src = const_cast<unsigned char*>(jpeg);
  if (tjDecompressHeader3(handle_, src, static_cast<unsigned long>(size), &w, &h, &subsampling,
                          &colorspace) != 0) {
    *why = tjGetErrorStr2(handle_);
    return false;
  }
  // Checked before any allocation: the picture's own size decides what is decoded.
  if (static_cast<uint32_t>(w) != width || static_cast<uint32_t>(h) != height) {
    *why = "picture size differs from the clip's";
    return false;
  }
  const tjscalingfactor factor{1, static_cast<int>(divisor)};
  const int sw = TJSCALED(w, factor);
  const int sh = TJSCALED(h, factor);
  out->width = static_cast<uint32_t>(sw);
  out->height = static_cast<uint32_t>(sh);
  out->pixels.resize(size_t(sw) * size_t(sh) * 4);
  if (tjDecompress2(handle_, src, static_cast<unsigned long>(size), out->pixels.data(), sw,
                    sw * 4, sh, rgba ? TJPF_RGBA : TJPF_BGRA, 0) != 0) {
    // Warnings (a picture cut short but decodable) still fail: a damaged frame must
    // not pass as a good one.
    *why = tjGetErrorStr2(handle_);
    return false;
  }
  if (gamma == Gamma::kFilm) {
    std::array<uint8_t, 256> lut;
    for (int v = 0; v < 256; ++v) lut[size_t(v)] = film_value(static_cast<uint8_t>(v));
    uint8_t* p = out->pixels.data();
    const size_t n = out->pixels.size();
    for (size_t i = 0; i < n; i += 4) {
      p[i] = lut[p[i]];
      p[i + 1] = lut[p[i + 1]];
      p[i + 2] = lut[p[i + 2]];
    }
  }
  return true;
}

}  // namespace brawsdk
