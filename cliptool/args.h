// Command line of the RAW clip tools (tavro-crm, tavro-braw):
//
//   <tool> info|gray|rgb[|audio] <clip> [w h [first count]]
//
// Both tools share the grammar, its messages and its exit statuses; only the
// tool name and whether "audio" is a command differ. Nothing here touches the
// clip or a camera library, so a bad command line fails before either is used.
#ifndef CLIPTOOL_ARGS_H_
#define CLIPTOOL_ARGS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace cliptool {

// Exit statuses of the RAW clip tools.
enum ExitStatus : int {
  kExitOk = 0,
  kExitUsage = 2,          // usage line, unknown command or bad size
  kExitNoLibrary = 3,      // the camera maker's library is unavailable
  kExitCannotOpen = 4,     // the clip could not be opened
  kExitFrameFailed = 5,    // some frame did not decode (all records written)
  kExitShortWrite = 6,     // a write to standard output came up short
  kExitNoSound = 7,        // audio: the clip has no sound
  kExitSoundUnreadable = 8 // audio: reading samples failed
};

enum class Command { kInfo, kGray, kRgb, kAudio };

// Largest frame the tools accept. No real request comes near it; it keeps
// every per-frame buffer (4 bytes a pixel at most) well inside what can be
// allocated, and w*h*4 inside 32 bits. Larger sizes, including negative ones
// (which read as huge unsigned values), get the bad-size message.
inline constexpr uint32_t kMaxSide = 32768;
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// The parsed command line. Fields the command does not use keep their
// defaults.
struct Args {
  Command command = Command::kInfo;
  const char* clip = nullptr;  // argv[2], passed on unchanged
  uint32_t w = 0;              // requested frame width (gray, rgb)
  uint32_t h = 0;              // requested frame height (gray, rgb)
  uint64_t first = 0;          // first frame of the run; 0 when absent
  uint64_t count = 0;          // frames in the run; 0 (absent) means to the end
  bool gray = false;           // true for gray, false for rgb
};

// Parses argv of `tool` ("tavro-crm" or "tavro-braw"); `has_audio` makes
// "audio" a command. On success fills *args and returns nullopt: the tool goes
// on. Otherwise writes the usage, unknown-command or bad-size line to `err`
// and returns the exit status (2). argv must outlive *args (clip points
// into it).
std::optional<int> parse_args(const char* tool, bool has_audio, int argc,
                              char** argv, FILE* err, Args* args);

// Frame run selection for a clip of `frame_count` frames. Returns false when
// `first` is not below the frame count (nothing to write, exit 0); otherwise
// sets *end to one past the last frame of the run: the frame count when
// `count` is 0 or reaches past it, else first + count (no overflow).
bool select_run(uint64_t first, uint64_t count, uint64_t frame_count,
                uint64_t* end);

// Bytes of one frame record: w*h for gray, 3*w*h for rgb. Sizes accepted by
// parse_args always fit.
size_t record_size(uint32_t w, uint32_t h, bool gray);

}  // namespace cliptool

#endif  // CLIPTOOL_ARGS_H_
