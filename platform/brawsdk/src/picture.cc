/*
 * Decodes a frame's JPEG through TurboJPEG into four bytes per pixel, at full, half, quarter or
 * eighth size, with an optional film curve. decode runs measure, which reads only the JPEG header
 * and works out the output size, then allocates the buffer and lets decode_into fill it.
 * decode_into relies on that order, since it checks neither the handle nor the dimensions. The
 * handle is reused from picture to picture, so one decoder must not be used by two threads at
 * once.
 */
#include "picture.h"

#include <turbojpeg.h>

#include <array>

#include "BlackmagicRawAPI.h"
#include "prefault.h"

namespace brawsdk {

const char kGammaFilm[] = "Blackmagic Design Film";
const char kGammaVideo[] = "Blackmagic Design Video";

// The match is exact, case included; on any other text `out` keeps its value.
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

// Squeezes 0..255 linearly into 32..224, with 127 added to round to nearest: 0 gives 32, 128 gives
// 128 and 255 gives 224. The arithmetic runs in int, so the product does not overflow.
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

// A failed init leaves a null handle, which measure reports as an error.
PictureDecoder::PictureDecoder() : handle_(tjInitDecompress()) {}

PictureDecoder::~PictureDecoder() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

bool PictureDecoder::measure(const uint8_t* jpeg, size_t size, uint32_t width,
                             uint32_t height, uint32_t scale, uint32_t* out_width,
                             uint32_t* out_height, std::string* why) {
  const unsigned divisor = scale_divisor(scale);
  if (divisor == 0) {
    *why = "unknown resolution scale";
    return false;
  }
  // The size limit keeps the casts to unsigned long exact where that type has 32 bits.
  if (handle_ == nullptr || size > 0xFFFFFFFFul) {
    *why = "decoder unavailable";
    return false;
  }
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle_, const_cast<unsigned char*>(jpeg),
                          static_cast<unsigned long>(size), &w, &h, &subsampling,
                          &colorspace) != 0) {
    *why = tjGetErrorStr2(handle_);
    return false;
  }
  // Checked before any allocation: the clip, not the picture, decides the size.
  if (static_cast<uint32_t>(w) != width || static_cast<uint32_t>(h) != height) {
    *why = "picture size differs from the clip's";
    return false;
  }
  // TJSCALED rounds up: a width of 1001 at a quarter becomes 251, and 1920 x 1080 at an eighth
  // becomes 240 x 135.
  const tjscalingfactor factor{1, static_cast<int>(divisor)};
  *out_width = static_cast<uint32_t>(TJSCALED(w, factor));
  *out_height = static_cast<uint32_t>(TJSCALED(h, factor));
  return true;
}

bool PictureDecoder::decode_into(const uint8_t* jpeg, size_t size, uint32_t format,
                                 Gamma gamma, uint32_t out_width, uint32_t out_height,
                                 uint8_t* pixels, std::string* why) {
  const bool rgba = format == blackmagicRawResourceFormatRGBAU8;
  if (!rgba && format != blackmagicRawResourceFormatBGRAU8) {
    *why = "unknown resource format";
    return false;
  }
  const int w = static_cast<int>(out_width);
  const int h = static_cast<int>(out_height);
  // TurboJPEG picks its scaling from the requested width and height, so these must be the ones
  // measure gave. Rows are packed at w * 4 bytes, and `pixels` must hold h of them.
  if (tjDecompress2(handle_, const_cast<unsigned char*>(jpeg), static_cast<unsigned long>(size),
                    pixels, w, w * 4, h, rgba ? TJPF_RGBA : TJPF_BGRA, 0) != 0) {
    // Warnings (a picture cut short but decodable) still fail: a damaged frame must
    // not pass as a good one.
    *why = tjGetErrorStr2(handle_);
    return false;
  }
  if (gamma == Gamma::kFilm) {
    // The table computes the curve 256 times per picture instead of three times per pixel.
    std::array<uint8_t, 256> lut;
    for (int v = 0; v < 256; ++v) lut[size_t(v)] = film_value(static_cast<uint8_t>(v));
    const size_t n = size_t(out_width) * out_height * 4;
    // Colour fills the first three bytes in both RGBA and BGRA, so one loop serves both and leaves
    // the fourth, alpha, unchanged.
    for (size_t i = 0; i < n; i += 4) {
      pixels[i] = lut[pixels[i]];
      pixels[i + 1] = lut[pixels[i + 1]];
      pixels[i + 2] = lut[pixels[i + 2]];
    }
  }
  return true;
}

bool PictureDecoder::decode(const uint8_t* jpeg, size_t size, uint32_t width, uint32_t height,
                            uint32_t scale, uint32_t format, Gamma gamma, DecodedPicture* out,
                            std::string* why) {
  // Nothing is allocated until the JPEG's size has matched the clip's. If decoding fails later,
  // `out` already has its size and buffer, so only the return value tells whether the pixels are
  // valid.
  if (!measure(jpeg, size, width, height, scale, &out->width, &out->height, why)) return false;
  out->pixels = std::make_unique_for_overwrite<uint8_t[]>(out->size());
  prefault(out->pixels.get(), out->size());
  return decode_into(jpeg, size, format, gamma, out->width, out->height, out->pixels.get(), why);
}

}  // namespace brawsdk
