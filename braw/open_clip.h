// Opening a Blackmagic RAW clip: finding and loading the SDK library, then the
// factory, the codec and the clip. Main thread only.
#ifndef TAVRO_BRAW_OPEN_CLIP_H_
#define TAVRO_BRAW_OPEN_CLIP_H_

#include "BlackmagicRawAPI.h"
#include "braw/sdk.h"

namespace braw {

// The objects of one opened clip, in creation order; destroying it releases the
// clip, then the codec, then the factory, each only when set.
struct Opened {
  Ref<IBlackmagicRawFactory> factory;
  Ref<IBlackmagicRaw> codec;
  Ref<IBlackmagicRawClip> clip;
};

// Searches the framework folders (library_search.h; TAVRO_BRAW_LIB first), loads
// the library and opens `path`, filling *opened as far as it got. Returns 0, or
// the exit status after writing its line to stderr:
//   3 "tavro-braw: Blackmagic RAW library not found\n"
//   3 "tavro-braw: Blackmagic RAW library would not load\n" (no factory)
//   3 "tavro-braw: no codec\n"
//   4 "tavro-braw: could not open <path>\n"
int open_clip(const char* path, Opened* opened);

}  // namespace braw

#endif  // TAVRO_BRAW_OPEN_CLIP_H_
