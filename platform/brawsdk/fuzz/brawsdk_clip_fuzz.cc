// Fuzz target for the stand-in's clip reader: the header, frame table, camera text,
// metadata entries and sound layout, then what the SDK makes of a clip it accepted:
// every text as a string, every entry as a variant, the first frames' pictures
// read and decoded at eighth size, and the first sound samples read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BlackmagicRawAPI.h"
#include "clip_file.h"
#include "picture.h"
#include "variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (8u << 20)) return 0;
  brawsdk::MemorySource source(data, size);
  brawsdk::ClipInfo info;
  std::string why;
  if (!brawsdk::read_clip(source, &info, &why)) {
    if (why.empty()) std::abort();  // every refusal gives its reason
    return 0;
  }
  // Texts are well-formed by now, so strings of them can always be made.
  CFStringRef camera = brawsdk::make_string(info.camera);
  if (camera == nullptr) std::abort();
  CFRelease(camera);
  for (const brawsdk::MetaEntry& e : info.metadata) {
    CFStringRef key = brawsdk::make_string(e.key);
    if (key == nullptr) std::abort();
    CFRelease(key);
    Variant v;
    brawsdk::variant_init(&v);
    if (brawsdk::variant_from_entry(e, &v) == S_OK && v.vt == blackmagicRawVariantTypeString &&
        v.bstrVal == nullptr) {
      std::abort();
    }
    brawsdk::variant_clear(&v);
  }
  brawsdk::PictureDecoder decoder;
  for (size_t f = 0; f < info.frames.size() && f < 4; ++f) {
    (void)brawsdk::timecode_text(info.frames[f].timecode, info.drop_frame);
    brawsdk::Picture jpeg;
    if (!brawsdk::read_picture(source, info.frames[f], &jpeg)) continue;
    brawsdk::DecodedPicture picture;
    if (decoder.decode(jpeg.data.get(), jpeg.size, info.width, info.height,
                       blackmagicRawResolutionScaleEighth, blackmagicRawResourceFormatRGBAU8,
                       brawsdk::Gamma::kFilm, &picture, &why) &&
        (picture.pixels == nullptr || picture.width == 0 || picture.height == 0)) {
      std::abort();
    }
  }
  const brawsdk::Sound& s = info.sound;
  if (s.readable && s.samples > 0) {
    uint8_t buffer[4096];
    const uint64_t frames = std::min<uint64_t>(s.samples, sizeof buffer / s.block_align());
    if (!source.read(s.offset, buffer, size_t(frames * s.block_align()))) std::abort();
  }
  return 0;
}
