// crmclip-write: writes one sample Canon-container clip. Exit status 0 when
// written, 1 when writing failed, 2 for a usage error.
#include <cstdio>
#include <string>

#include "cli_args.h"
#include "clip.h"

// Errors go to stderr, with the usage text added only when parsing failed, so stdout carries
// nothing but requested help or the summary line.
int main(int argc, char** argv) {
  crmclip::CliArgs args;
  std::string error;
  if (!crmclip::parse_cli_args(argc, argv, &args, &error)) {
    std::fprintf(stderr, "crmclip-write: %s\n%s", error.c_str(), crmclip::kUsage);
    return 2;
  }
  if (args.help) {
    std::fputs(crmclip::kUsage, stdout);
    return 0;
  }
  crmclip::ClipSummary summary;
  if (!crmclip::write_clip(args.path, args.clip, &error, &summary)) {
    std::fprintf(stderr, "crmclip-write: %s: %s\n", args.path.c_str(), error.c_str());
    return 1;
  }
  // Quiet drops only this summary; failures are still printed.
  if (!args.quiet) {
    // The cast matches %llu on platforms where uint64_t is unsigned long.
    std::printf("%s: %u frames of %dx%d, %llu bytes\n", args.path.c_str(), args.clip.frames, args.clip.width,
                args.clip.height, static_cast<unsigned long long>(summary.file_size));
  }
  return 0;
}
