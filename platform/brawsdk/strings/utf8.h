// One UTF-8 sequence at a time, shared by the string objects and the clip reader.
#ifndef BRAWSDK_UTF8_H_
#define BRAWSDK_UTF8_H_

#include <cstddef>
#include <cstdint>

namespace brawsdk {

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of s[0, n),
// with its code point in *cp, or 0 when it is not well-formed (overlong forms,
// surrogates and values past U+10FFFF included). n must be at least 1.
inline size_t utf8_sequence(const uint8_t* s, size_t n, uint32_t* cp) {
  const uint8_t c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t extra = 0;
  uint32_t min = 0;
  uint32_t v = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1, min = 0x80, v = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2, min = 0x800, v = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3, min = 0x10000, v = c & 0x07u;
  } else {
    return 0;
  }
  if (n <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    if ((s[k] & 0xC0u) != 0x80u) return 0;
    v = (v << 6) | (s[k] & 0x3Fu);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return extra + 1;
}

}  // namespace brawsdk

#endif  // BRAWSDK_UTF8_H_
