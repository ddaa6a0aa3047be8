/*
 * Checks json_escape() in two ways: a table of chosen inputs with their exact results, then a
 * sweep over the control bytes against text built with snprintf.
 */
#include "json_escape.h"

#include <string>

#include <gtest/gtest.h>

namespace cliptool {
namespace {

TEST(JsonEscape, Table) {
  struct {
    const char* why;
    // A std::string carries its length, so the row with an embedded NUL keeps all three bytes.
    std::string in;
    std::string out;
  } const cases[] = {
      {"quote, backslash, tab, e-acute", "\"\\\t\xC3\xA9", "\\\"\\\\\\u0009\xC3\xA9"},
      {"plain text unchanged", "Canon EOS C70", "Canon EOS C70"},
      {"empty", "", ""},
      {"NUL byte kept as \\u0000", std::string("a\0b", 3), "a\\u0000b"},
      {"newline", "a\nb", "a\\u000a"
                          "b"},
      {"0x1F, lower-case hex", "\x1F", "\\u001f"},
      {"0x20 and slash unchanged", " /", " /"},
      {"0x7F unchanged", "\x7F", "\x7F"},
      {"0xFF unchanged (not UTF-8, passed through)", "\xFF\x80", "\xFF\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(json_escape(c.in), c.out);
  }
}

TEST(JsonEscape, EveryControlByte) {
  for (int byte = 0; byte < 0x20; ++byte) {
    char expected[8];
    std::snprintf(expected, sizeof expected, "\\u%04x", byte);
    // The count constructor gives one byte even for 0, where a C string would be empty.
    EXPECT_EQ(json_escape(std::string(1, static_cast<char>(byte))), expected);
  }
}

}  // namespace
}  // namespace cliptool
