// What a build of the updater fixes: where the system tools live, the maker's
// team identifier, where the marker and the mount point go, and how long each
// wait lasts. The release build uses the values the host application expects;
// the test build may point the tools at stand-ins and shorten the waits.
#pragma once

#include <chrono>
#include <string>

namespace tavro::updater {

struct Settings {
  // Prefix put in front of every system tool's absolute path. Empty in a
  // release build, so the tools run from where the system keeps them.
  std::string tool_root;
  // The maker's Apple developer team identifier the signature must carry.
  std::string team_id;
  // Folder of the in-progress marker and the disk-image mount point.
  std::string tmp_dir = "/tmp";
  // Pause between two looks at the host process.
  std::chrono::microseconds poll_interval{500000};
  // Direct modes: how many looks at the host before going on without it.
  int direct_wait_polls = 120;
  // Pause after the host has gone, before the staged copy is touched.
  std::chrono::microseconds settle{1000000};
  // Pause after every failed relaunch attempt.
  std::chrono::microseconds relaunch_pause{1000000};
  int relaunch_attempts = 10;
  // Called at each step of an installation that matters for crash safety;
  // null in a release build. Tests use it to stop the updater there.
  void (*crash_point)(const char* step) = nullptr;
};

// The settings this program was built with (one definition per executable).
Settings build_settings();

}  // namespace tavro::updater
