#include "args.h"

#include <cstdlib>
#include <cstring>

namespace cliptool {
namespace {

// atoi's reading (leading blanks, optional sign, digits, 0 when unreadable)
// taken as unsigned 32-bit. strtol keeps it free of atoi's undefined
// behaviour on overflow; the truncation to 32 bits is what atoi yields on
// the platforms the tools ship for.
uint32_t read_size(const char* text) {
  return static_cast<uint32_t>(std::strtol(text, nullptr, 10));
}

uint64_t read_frame_number(const char* text) {
  return std::strtoull(text, nullptr, 10);
}

bool size_ok(uint32_t w, uint32_t h) {
  return w >= 2 && h >= 2 && w <= kMaxSide && h <= kMaxSide &&
         uint64_t{w} * h <= kMaxPixels;
}

}  // namespace

std::optional<int> parse_args(const char* tool, bool has_audio, int argc,
                              char** argv, FILE* err, Args* args) {
  *args = Args{};
  if (argc < 3) {
    std::fprintf(err, "usage: %s info|gray|rgb%s <clip> [w h [first count]]\n",
                 tool, has_audio ? "|audio" : "");
    return kExitUsage;
  }
  const char* command = argv[1];
  args->clip = argv[2];
  if (std::strcmp(command, "info") == 0) {
    args->command = Command::kInfo;
    return std::nullopt;
  }
  if (has_audio && std::strcmp(command, "audio") == 0) {
    args->command = Command::kAudio;
    return std::nullopt;
  }
  const bool gray = std::strcmp(command, "gray") == 0;
  const bool rgb = std::strcmp(command, "rgb") == 0;
  if ((!gray && !rgb) || argc < 5) {
    std::fprintf(err, "%s: unknown command\n", tool);
    return kExitUsage;
  }
  args->command = gray ? Command::kGray : Command::kRgb;
  args->gray = gray;
  if (argc > 5) args->first = read_frame_number(argv[5]);
  if (argc > 6) args->count = read_frame_number(argv[6]);
  args->w = read_size(argv[3]);
  args->h = read_size(argv[4]);
  if (!size_ok(args->w, args->h)) {
    std::fprintf(err, "%s: bad size\n", tool);
    return kExitUsage;
  }
  return std::nullopt;
}

bool select_run(uint64_t first, uint64_t count, uint64_t frame_count,
                uint64_t* end) {
  if (first >= frame_count) return false;
  // count - (frame_count - first) would overflow as first + count; compare
  // against what is left instead.
  *end = (count == 0 || count >= frame_count - first) ? frame_count
                                                      : first + count;
  return true;
}

size_t record_size(uint32_t w, uint32_t h, bool gray) {
  return size_t{w} * h * (gray ? 1 : 3);
}

}  // namespace cliptool
