// The overlay's command line: up to four positional arguments, each falling
// back to its default when absent or not valid. Parsing never fails and never
// prints.
#pragma once

#include <cstdint>
#include <string>

namespace tavro::shield {

inline constexpr const char* kDefaultLabel =
    "Tavro is working in Premiere. Hands off until this goes away.";
inline constexpr double kDefaultMaxSeconds = 900;

struct OverlayArgs {
  int32_t watchPid = 0;                  // process to watch; below 1 watches nothing
  double maxSeconds = kDefaultMaxSeconds;  // time limit; NaN never passes
  std::string label = kDefaultLabel;     // banner text, used even when empty
  std::string stopFile;                  // written by Stop; empty writes nothing
};

// Reads `argv[1]` to `argv[4]`; arguments after the fourth are ignored.
OverlayArgs parseOverlayArgs(int argc, const char* const* argv);

// Returns true and sets `out` when `text` is an optional sign and one or more
// ASCII digits, nothing else, within the 32-bit signed range; otherwise returns
// false and leaves `out` as it was.
bool parseWatchPid(const char* text, int32_t* out);

// Returns true and sets `out` when the whole of `text` is a floating-point
// number in POSIX-locale strtod syntax with no leading white space; otherwise
// returns false and leaves `out` as it was.
bool parseMaxSeconds(const char* text, double* out);

}  // namespace tavro::shield
