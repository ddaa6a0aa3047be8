// brawclip-write: writes one sample clip in the Blackmagic RAW stand-in's layout.
#include <cinttypes>
#include <cstdio>

#include "cli_args.h"
#include "clip.h"

// Exit status 2 means the arguments were not understood, 1 that the clip could not be written, and
// 0 covers both success and --help.
int main(int argc, char** argv) {
  brawclip::CliArgs args;
  std::string error;
  if (!brawclip::parse_cli_args(argc, argv, &args, &error)) {
    std::fprintf(stderr, "brawclip-write: %s\n%s", error.c_str(), brawclip::kUsage);
    return 2;
  }
  if (args.help) {
    std::fputs(brawclip::kUsage, stdout);
    return 0;
  }
  // The summary is filled only when write_clip succeeds, so it is read after the failure path has
  // returned.
  brawclip::ClipSummary summary;
  if (!brawclip::write_clip(args.path, args.clip, &error, &summary)) {
    std::fprintf(stderr, "brawclip-write: %s\n", error.c_str());
    return 1;
  }
  if (!args.quiet) {
    std::printf("%s: %ux%u, %" PRIu64 " frames, %" PRIu64 " sound bytes, %" PRIu64 " bytes\n",
                args.path.c_str(), args.clip.width, args.clip.height, args.clip.frames,
                summary.sound_bytes, summary.file_size);
  }
  return 0;
}
