// The `info` command: the clip information object.
#ifndef TAVRO_BRAW_INFO_H_
#define TAVRO_BRAW_INFO_H_

#include <string>

#include "BlackmagicRawAPI.h"

namespace braw {

// A metadata value as the object writes it, by type code: 1, 3, 5 "%u"; 2, 4 "%d";
// 6 "%.6g"; 7 the escaped text in double quotes. False for any other type (the
// entry is left out). A float that is not finite is written as null, which keeps
// the object valid JSON.
bool format_value(const Variant& value, std::string* out);

// The information object of `clip`, without the newline: size, frame rate, frame
// count, duration, frame 0's timecode, drop-frame flag, camera, sound format (or
// null) and the metadata entries of the types format_value() writes, in the
// clip's order. A query that fails leaves its value 0 or empty. A frame rate that
// is not finite is reported as 0.
std::string info_object(IBlackmagicRawClip* clip);

// Runs `info` on `clip`: opens it, writes the object and one newline to stdout.
// Returns the exit status: 0, 3 or 4 (open_clip), 6 when stdout took less than
// the whole object.
int cmd_info(const char* clip);

}  // namespace braw

#endif  // TAVRO_BRAW_INFO_H_
