// What one run of the updater carries from step to step: the build's settings,
// the runner of system tools, and the three pieces of state the command line
// and the intent set once (named g_quiet, g_background and g_lock by the host
// application's developers). Single-threaded, like the whole updater.
#pragma once

#include <string>

#include "updater/runner.h"
#include "updater/settings.h"

namespace tavro::updater {

struct Context {
  explicit Context(Settings s) : settings(std::move(s)), runner(settings.tool_root) {}

  Settings settings;
  Runner runner;
  bool quiet = false;       // g_quiet: start no application at the end
  bool background = false;  // g_background: start applications with "open -g"
  std::string lock;         // g_lock: the in-progress marker; empty when none was made

  // Tells the test build's hook that `step` has been reached.
  void crash_point(const char* step) const {
    if (settings.crash_point != nullptr) settings.crash_point(step);
  }
};

// Sleeps for `duration`, resuming after signals.
void pause_for(std::chrono::microseconds duration);

// The host application's process. Watched through a process handle (pidfd)
// taken at the start, while the host is still the one holding its pid: once
// it has gone, a newcomer given the same pid is not taken for it. Where no
// handle can be had, signal 0 is the test, as on any system without them.
class HostWatch {
 public:
  explicit HostWatch(pid_t pid);
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // True iff the host still exists.
  bool exists() const;

 private:
  pid_t pid_;
  int fd_ = -1;        // the pidfd, or -1
  bool gone_ = false;  // the host had already gone when the watch began
};

// True iff `path` is a folder, or a link to one.
bool is_directory(const std::string& path);

// `path` without trailing slashes ("/" stays). Given "link/", lstat and
// "rm -rf" act on the folder the link names, not on the link.
std::string without_trailing_slashes(std::string path);

// True iff `path` itself is a folder: not a link to one, however spelled.
bool is_real_directory(const std::string& path);

// Creates the in-progress marker "<tmp_dir>/tavro-update-in-progress-<uid>"
// holding this process's id and "\n", and records its path in `lock`. The file
// appears whole (written aside, then renamed into place), and whatever sits at
// the path is replaced, never followed. When the marker cannot be made, `lock`
// stays empty and the update goes on without it.
void create_marker(Context& context);

// Removes the in-progress marker if one was made.
void remove_marker(Context& context);

// Starts the application at `app` with "open" ("open -g" in the background),
// output and errors to /dev/null. Returns the runner's result.
RunResult open_app(const Context& context, const std::string& app);

// Gives the update up: removes the marker and, unless quiet, reopens `oldapp`.
void bail(Context& context, const std::string& oldapp);

// Removes a tree with "rm -rf", or a file with "rm -f"; results not looked at.
void remove_tree(const Context& context, const std::string& path, Redirect redirect = kInherit);
void remove_file(const Context& context, const std::string& path);

}  // namespace tavro::updater
