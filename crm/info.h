// The `info` command: prints the clip information object.
#ifndef TAVRO_CRM_INFO_H_
#define TAVRO_CRM_INFO_H_

#include <cstdint>
#include <string>

namespace crm {

// The five text items of the object, unescaped; an item the clip lacks is empty.
struct ClipTexts {
  std::string camera;
  std::string created;
  std::string serial;
  std::string firmware;
  std::string lens;
};

// The information object, without the newline: keys in fixed order, no whitespace,
// every text escaped.
std::string info_object(int32_t width, int32_t height, uint64_t frame_count,
                        const ClipTexts& texts);

// Runs `info` on `clip`: starts the SDK, opens the clip, writes the object and one
// newline to stdout. Returns the exit status (0, 3, 4, or 6 when the object could not be
// written whole).
int cmd_info(const char* clip);

}  // namespace crm

#endif  // TAVRO_CRM_INFO_H_
