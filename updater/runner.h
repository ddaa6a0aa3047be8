// The one way the updater starts a system tool: an argument vector run with
// posix_spawn (no shell), standard input from /dev/null, output sent to
// /dev/null or inherited as each call asks, and the wait status reduced to a
// small result. Nothing a path contains can change what a command does.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavro::updater {

// The system tools, each at the absolute path the system keeps it.
enum class Tool { codesign, spctl, hdiutil, ditto, open, lsregister, xattr, rm, touch };

// The absolute path of `tool` on the system, e.g. "/usr/bin/codesign".
const char* tool_system_path(Tool tool);

// Where a tool's standard output and standard error go.
enum class Sink { inherit, null };
struct Redirect {
  Sink out = Sink::inherit;
  Sink err = Sink::inherit;
};
inline constexpr Redirect kInherit{};
inline constexpr Redirect kQuiet{Sink::null, Sink::null};        // >/dev/null 2>&1
inline constexpr Redirect kNoErrors{Sink::inherit, Sink::null};  // 2>/dev/null

struct RunResult {
  enum class How { exited, signalled, not_started };
  How how = How::not_started;
  int code = 0;  // exit status, signal number, or errno of the failed start
  // True iff the tool ran and exited with status 0.
  bool ok() const { return how == How::exited && code == 0; }
};

// A path as one argument: a relative path beginning with '-' gets "./" in
// front so no tool can read it as an option; every other path is unchanged.
std::string path_argument(const std::string& path);

class Runner {
 public:
  // Tools are started from `tool_root` followed by their system path.
  explicit Runner(std::string tool_root) : tool_root_(std::move(tool_root)) {}

  // The path this runner starts for `tool`.
  std::string path_of(Tool tool) const;

  // Runs `tool` with `args` and waits for it.
  RunResult run(Tool tool, const std::vector<std::string>& args, Redirect redirect) const;

  // Runs `tool` with its standard output and standard error both into a pipe
  // (2>&1) and waits for it. Keeps at most `limit` bytes in `output`; the rest
  // is read and dropped so the tool never blocks on a full pipe.
  RunResult capture(Tool tool, const std::vector<std::string>& args, std::string* output,
                    size_t limit) const;

 private:
  // Starts `tool`; with `capture_fd` >= 0 its output and errors go there.
  // Returns 0 with the child's pid in `*pid`, or the error that kept it from
  // starting.
  int start(Tool tool, const std::vector<std::string>& args, Redirect redirect, int capture_fd,
            pid_t* pid) const;

  std::string tool_root_;
};

}  // namespace tavro::updater
