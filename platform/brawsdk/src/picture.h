// Decoding a frame's JPEG picture at a resolution scale into 8-bit RGBA or BGRA,
// with the gamma curve of the clip processing attributes applied.
#ifndef BRAWSDK_PICTURE_H_
#define BRAWSDK_PICTURE_H_

#include <cstdint>
#include <memory>
#include <string>

namespace brawsdk {

enum class Gamma { kFilm, kVideo };

extern const char kGammaFilm[];   // "Blackmagic Design Film": a clip's own look
extern const char kGammaVideo[];  // "Blackmagic Design Video"

// The gamma named `text`; false for a name the stand-in does not offer.
bool parse_gamma(const std::string& text, Gamma* out);

// Film lifts blacks and lowers whites: 32 + v * 192 / 255, rounded; video leaves
// the picture's values as they are.
uint8_t film_value(uint8_t v);

// The divisor of a resolution scale code (1, 2, 4, 8), 0 for an unknown code.
unsigned scale_divisor(uint32_t scale);

struct DecodedPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  // width * height * 4 bytes, left uninitialised until decoded into (a whole 4K
  // picture would otherwise be cleared first for nothing); null when empty.
  std::unique_ptr<uint8_t[]> pixels;
  size_t size() const { return size_t(width) * height * 4; }
};

// One turbojpeg decompressor; one thread at a time.
class PictureDecoder {
 public:
  PictureDecoder();
  ~PictureDecoder();
  PictureDecoder(const PictureDecoder&) = delete;
  PictureDecoder& operator=(const PictureDecoder&) = delete;

  // The size `jpeg` decodes to at `scale` (a resolution scale code); false with a
  // reason unless it is a JPEG of exactly width x height.
  bool measure(const uint8_t* jpeg, size_t size, uint32_t width, uint32_t height,
               uint32_t scale, uint32_t* out_width, uint32_t* out_height, std::string* why);
  // Decodes `jpeg` into `pixels`, out_width x out_height as measure gave, 4 bytes a
  // pixel in `format` ("rgba" or "bgra"), and applies the gamma. Reads only `size`
  // bytes of `jpeg` and writes only that many pixels, whatever the bytes hold.
  bool decode_into(const uint8_t* jpeg, size_t size, uint32_t format, Gamma gamma,
                   uint32_t out_width, uint32_t out_height, uint8_t* pixels, std::string* why);
  // measure, then decode_into a new buffer.
  bool decode(const uint8_t* jpeg, size_t size, uint32_t width, uint32_t height,
              uint32_t scale, uint32_t format, Gamma gamma, DecodedPicture* out,
              std::string* why);

 private:
  void* handle_;
};

}  // namespace brawsdk

#endif  // BRAWSDK_PICTURE_H_
