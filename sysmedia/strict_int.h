// The strict integer argument of the system-media tools: an optional "+" or
// "-", then one or more ASCII digits, and nothing else (no blanks, no
// trailing characters), within the signed 64-bit range.
#ifndef TAVRO_SYSMEDIA_STRICT_INT_H_
#define TAVRO_SYSMEDIA_STRICT_INT_H_

#include <cstdint>

namespace sysmedia {

// Returns true and stores the value in *value iff `text` is a strict integer.
// On false *value is unchanged. A null `text` does not parse. Independent of
// the locale and of errno; safe to call from any thread.
bool parse_strict_int(const char* text, int64_t* value);

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_STRICT_INT_H_
