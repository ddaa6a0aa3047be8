// The settings of one build of the updater. This file is compiled into each
// executable on its own, with the build's definitions:
//   TAVRO_UPDATER_TOOL_ROOT   prefix of the system tools' paths ("" in release)
//   TAVRO_UPDATER_TEAM_ID     the maker's team identifier
//   TAVRO_UPDATER_TEST_BUILD  1 only in the test build: waits, the temporary
//                             folder and a crash hook may then come from the
//                             environment. A release build has none of that code.
#include "updater/settings.h"

#if TAVRO_UPDATER_TEST_BUILD
#include <signal.h>

#include <cstdlib>
#include <string_view>
#endif

namespace tavro::updater {

#if TAVRO_UPDATER_TEST_BUILD
namespace {

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (*end == '\0' && value > 0) ? value : fallback;
}

long g_crash_at = 0;  // stop at this step (1-based); 0: never
long g_steps_seen = 0;

void crash_at_step(const char*) {
  if (++g_steps_seen == g_crash_at) raise(SIGKILL);
}

}  // namespace
#endif

Settings build_settings() {
  Settings settings;
  settings.tool_root = TAVRO_UPDATER_TOOL_ROOT;
  settings.team_id = TAVRO_UPDATER_TEAM_ID;
#if TAVRO_UPDATER_TEST_BUILD
  // Every wait divided by the same number keeps their proportions.
  const long divisor = env_number("TAVRO_UPDATER_TEST_TIME_DIVISOR", 1);
  settings.poll_interval /= divisor;
  settings.settle /= divisor;
  settings.relaunch_pause /= divisor;
  if (const char* dir = std::getenv("TAVRO_UPDATER_TEST_TMPDIR"); dir != nullptr && *dir != '\0')
    settings.tmp_dir = dir;
  g_crash_at = env_number("TAVRO_UPDATER_TEST_CRASH_AT", 0);
  settings.crash_point = crash_at_step;
#endif
  return settings;
}

}  // namespace tavro::updater
