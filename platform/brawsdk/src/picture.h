// Decoding a frame's JPEG picture at a resolution scale into 8-bit RGBA or BGRA,
// with the gamma curve of the clip processing attributes applied.
#ifndef BRAWSDK_PICTURE_H_
#define BRAWSDK_PICTURE_H_

#include <cstdint>
#include <string>
#include <vector>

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
  std::vector<uint8_t> pixels;  // width * height * 4
};

// One turbojpeg decompressor; one thread at a time.
class PictureDecoder {
 public:
  PictureDecoder();
  ~PictureDecoder();
  PictureDecoder(const PictureDecoder&) = delete;
  PictureDecoder& operator=(const PictureDecoder&) = delete;

  // Decodes `jpeg`, which must be a picture of exactly width x height, at `scale`
  // (a resolution scale code) into `format` ("rgba" or "bgra"). False with a reason.
  bool decode(const uint8_t* jpeg, size_t size, uint32_t width, uint32_t height,
              uint32_t scale, uint32_t format, Gamma gamma, DecodedPicture* out,
              std::string* why);

 private:
  void* handle_;
};

}  // namespace brawsdk

#endif  // BRAWSDK_PICTURE_H_
