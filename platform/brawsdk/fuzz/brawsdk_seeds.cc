// Writes seed clips for brawsdk_clip_fuzz into the folder named by argv[1]: small
// well-formed clips covering sound at both depths, every metadata type, drop-frame
// timecode, and a damaged picture.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "clip.h"

namespace {

bool write(const std::string& dir, const char* name, brawclip::ClipOptions o) {
  // The options arrive by value, so forcing one thread here leaves the caller's copy as it was.
  o.threads = 1;
  std::string error;
  if (!brawclip::write_clip(dir + "/" + name, o, &error)) {
    std::fprintf(stderr, "brawsdk_seeds: %s: %s\n", name, error.c_str());
    return false;
  }
  return true;
}

// Base for every seed. At eighth size 16 by 16 becomes 2 by 2, and two frames stay under the four
// the fuzz target decodes, so it tries each one.
brawclip::ClipOptions tiny() {
  brawclip::ClipOptions o;
  o.width = 16;
  o.height = 16;
  o.frames = 2;
  o.quality = 50;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: brawsdk_seeds <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The result is ignored because mkdir also fails when the folder already exists. Parent folders
  // are not created.
  mkdir(dir.c_str(), 0755);
  brawclip::ClipOptions plain = tiny();
  brawclip::ClipOptions sound16 = tiny();
  sound16.sound = {true, 2, 16, 8000, 64};
  brawclip::ClipOptions sound24 = tiny();
  sound24.sound = {true, 1, 24, 48000, 32};
  // Drop-frame timecode goes with the 29.97 rate set below, whose base rate rounds up to 30.
  sound24.drop_frame = true;
  sound24.fps = 29.97f;
  brawclip::ClipOptions meta = tiny();
  meta.metadata = {brawclip::meta_u8("u8", 1), brawclip::meta_s16("s16", -1),
                   brawclip::meta_u16("u16", 2), brawclip::meta_s32("s32", -3),
                   brawclip::meta_u32("u32", 4), brawclip::meta_f32("f32", 0.5f),
                   brawclip::meta_text("text", "a\nb"), brawclip::meta_u32_array("arr", {1, 2}),
                   brawclip::meta_f64("f64", 1.25), brawclip::meta_raw("raw", 42, {1}),
                   brawclip::meta_raw("empty", 0, {})};
  brawclip::ClipOptions damaged = tiny();
  damaged.bad_frames = {1};
  // Removes any entries the options start with, leaving this clip without metadata.
  damaged.metadata.clear();
  // The first failed write stops the chain; seeds already written stay in the folder and the exit
  // code is 1.
  const bool ok = write(dir, "plain.braw", plain) && write(dir, "sound16.braw", sound16) &&
                  write(dir, "sound24-df.braw", sound24) && write(dir, "meta.braw", meta) &&
                  write(dir, "damaged.braw", damaged);
  return ok ? 0 : 1;
}
