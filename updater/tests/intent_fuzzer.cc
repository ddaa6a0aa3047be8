// Fuzz target for the text the updater reads from outside: the intent file's
// first bytes and the code-signing report searched for the team identifier.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/checks.h"
#include "updater/flows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavro::updater::parse_intent(text);
  (void)tavro::updater::team_matches(text, "ABCDE12345");
  (void)tavro::updater::parse_pid(text);
  return 0;
}
