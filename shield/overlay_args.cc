#include "shield/overlay_args.h"

#include <locale.h>
#include <stdlib.h>

#include <limits>

namespace tavro::shield {

bool parseWatchPid(const char* text, int32_t* out) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p == '\0') return false;
  // Accumulate towards the limit of the sign so INT32_MIN parses.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > limit) return false;
  }
  *out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

bool parseMaxSeconds(const char* text, double* out) {
  // strtod would skip these itself; the argument must start with the number.
  switch (text[0]) {
    case '\0': case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return false;
    default:
      break;
  }
  // The POSIX locale, whatever the process locale is.
  static const locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (posix == static_cast<locale_t>(0)) return false;
  char* end = nullptr;
  const double value = strtod_l(text, &end, posix);
  if (end == text || *end != '\0') return false;
  *out = value;
  return true;
}

OverlayArgs parseOverlayArgs(int argc, const char* const* argv) {
  OverlayArgs args;
  // A value that does not parse leaves the default in place.
  if (argc > 1) parseWatchPid(argv[1], &args.watchPid);
  if (argc > 2) parseMaxSeconds(argv[2], &args.maxSeconds);
  if (argc > 3) args.label = argv[3];
  if (argc > 4) args.stopFile = argv[4];
  return args;
}

}  // namespace tavro::shield
