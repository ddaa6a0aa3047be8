/*
 * Goes from a clip path to an open clip in stages: find the framework folder, make the factory,
 * make the codec, open the clip. Each stage stores its object in the caller's Opened and needs the
 * one before. The first failure prints one line, returns its status and leaves the earlier objects
 * there.
 */
#include "braw/open_clip.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "braw/library_search.h"
#include "cliptool/args.h"

namespace braw {

int open_clip(const char* path, Opened* opened) {
  // Without its own path the tool still searches the other folders.
  const std::optional<std::string> exe = executable_path();
  const std::optional<std::string> folder = find_library_folder(
      library_candidates(std::getenv("TAVRO_BRAW_LIB"), exe ? exe->c_str() : nullptr));
  if (!folder) {
    std::fputs("tavro-braw: Blackmagic RAW library not found\n", stderr);
    return cliptool::kExitNoLibrary;
  }
  {
    const OwnedString load_path = make_string(folder->c_str());
    *opened->factory.out() = CreateBlackmagicRawFactoryInstanceFromPath(load_path.get());
  }
  if (!opened->factory) {
    std::fputs("tavro-braw: Blackmagic RAW library would not load\n", stderr);
    return cliptool::kExitNoLibrary;
  }
  // S_OK with a null codec also counts as failure.
  if (opened->factory->CreateCodec(opened->codec.out()) != S_OK || !opened->codec) {
    std::fputs("tavro-braw: no codec\n", stderr);
    return cliptool::kExitNoLibrary;
  }
  // Declared outside the block so the result outlives the path string.
  HRESULT opened_clip;
  {
    const OwnedString clip_path = make_string(path);
    opened_clip = opened->codec->OpenClip(clip_path.get(), opened->clip.out());
  }
  if (opened_clip != S_OK || !opened->clip) {
    std::fprintf(stderr, "tavro-braw: could not open %s\n", path);
    return cliptool::kExitCannotOpen;
  }
  return 0;
}

}  // namespace braw
