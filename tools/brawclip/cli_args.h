// Command line of brawclip-write: options into ClipOptions.
#pragma once

#include <string>

#include "clip.h"

namespace brawclip {

struct CliArgs {
  ClipOptions clip;     // what to write
  std::string path;     // where to write it
  bool help = false;    // --help: print usage, write nothing
  bool quiet = false;   // no summary line
};

// The usage text printed by --help and after a usage error.
extern const char kUsage[];

// Parses argv[1..argc); false with a one-line reason in *error.
bool parse_cli_args(int argc, const char* const* argv, CliArgs* args, std::string* error);

}  // namespace brawclip
