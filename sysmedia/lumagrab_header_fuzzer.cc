// Fuzz target for the two parsers of outside data under tavro-lumagrab: the
// container-header size reader and the strict integer argument.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sysmedia/media.h"
#include "sysmedia/strict_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t declared = sysmedia::declared_file_size(data, size);
  if (declared < -1) __builtin_trap();
  std::string text(reinterpret_cast<const char*>(data), size);
  int64_t value = 0;
  sysmedia::parse_strict_int(text.c_str(), &value);
  return 0;
}
