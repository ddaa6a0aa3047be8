// JSON string escaping for the clip information object.
#ifndef CLIPTOOL_JSON_ESCAPE_H_
#define CLIPTOOL_JSON_ESCAPE_H_

#include <string>
#include <string_view>

namespace cliptool {

// Returns `text` with a backslash before each double quote and backslash,
// and each byte 0x00-0x1F as \u00xx (lower-case hex). Every other byte,
// 0x7F-0xFF included, is copied unchanged, so UTF-8 passes through as is.
// The caller adds the surrounding double quotes.
std::string json_escape(std::string_view text);

}  // namespace cliptool

#endif  // CLIPTOOL_JSON_ESCAPE_H_
