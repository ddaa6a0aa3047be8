/*
 * Escapes text byte by byte for use inside a JSON string, without adding the surrounding quotes.
 */
#include "json_escape.h"

namespace cliptool {

std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      escaped += '\\';
      escaped += c;
    } else if (byte < 0x20) {
      escaped += "\\u00";
      // The high digit goes first: a newline, 0x0A, gives 0 and then a.
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace cliptool
