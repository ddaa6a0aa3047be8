#include "sysmedia/strict_int.h"

#include <limits>

namespace sysmedia {

bool parse_strict_int(const char* text, int64_t* value) {
  if (text == nullptr) return false;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  if (*text == '\0') return false;
  // Accumulate the magnitude as unsigned so that the most negative value,
  // whose magnitude is one more than the largest positive one, still fits.
  const uint64_t limit = negative
      ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
      : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    unsigned digit = static_cast<unsigned>(*text - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace sysmedia
