// tavro-braw: Blackmagic RAW clips through the Blackmagic RAW SDK, loaded at run time.
//
//   tavro-braw info|gray|rgb|audio <clip> [w h [first count]]
//
// info prints the clip information object; gray and rgb stream frames of w x h in
// frame order; audio writes the clip's sound as a WAV stream. The exit status tells
// the caller what happened (cliptool/args.h).
#include <cstdio>
#include <optional>

#include "braw/audio.h"
#include "braw/frames.h"
#include "braw/info.h"
#include "cliptool/args.h"
#include "cliptool/output.h"
#include "common/stdio.h"

int main(int argc, char** argv) {
  tavro::ensure_std_streams();
  cliptool::ignore_sigpipe();
  cliptool::Args args;
  if (const std::optional<int> status =
          cliptool::parse_args("tavro-braw", true, argc, argv, stderr, &args)) {
    return *status;
  }
  switch (args.command) {
    case cliptool::Command::kInfo:
      return braw::cmd_info(args.clip);
    case cliptool::Command::kAudio:
      return braw::cmd_audio(args.clip);
    case cliptool::Command::kGray:
    case cliptool::Command::kRgb:
      break;
  }
  return braw::cmd_frames(args.clip, args.w, args.h, args.gray, args.first, args.count);
}
