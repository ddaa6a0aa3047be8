// Test support: a private X server (Xvfb) with an optional window manager and
// compositing manager, child processes on it, and small Xlib probes of what is
// on screen. For the overlay's display tests and benchmark.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/testsupport/temp_dir.h"

namespace tavro::shield::testing {

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A child process, ended (SIGTERM, then SIGKILL) and reaped when destroyed.
class Child {
 public:
  Child() = default;
  struct Options {
    bool captureStdout = false;  // stdout comes back through readLine / readAll
    bool keepStderr = false;     // stderr goes to ours rather than /dev/null
    std::vector<std::string> env;             // NAME=value entries to add or replace
    std::vector<std::pair<int, int>> passFds;  // (ours, its number)
    std::string cwd;                          // empty: ours
  };
  // Starts `argv` (searched in PATH) with DISPLAY=`display` (none when empty)
  // and stdin from /dev/null.
  static Child spawn(const std::vector<std::string>& argv, const std::string& display,
                     const Options& options);
  static Child spawn(const std::vector<std::string>& argv, const std::string& display) {
    return spawn(argv, display, Options{});
  }
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  // Reads one line of stdout, without its line end; nothing at timeout or EOF.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // All stdout until EOF (the child has ended) or `timeout`.
  std::string readAll(std::chrono::milliseconds timeout);
  // Waits for the exit; the wait status, or nothing at timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  void stop();

 private:
  // Waits until `deadline` for output and buffers it; false at EOF or timeout.
  bool readSome(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string buffered_;
};

// Runs `argv` to its end (at most `timeout`); returns its exit status or -1.
int runProgram(const std::vector<std::string>& argv, const std::string& display,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A private Xvfb with one screen; optional openbox and xcompmgr on it.
class XSession {
 public:
  struct Options {
    int width = 1280;
    int height = 800;
    bool windowManager = false;
    bool compositor = false;
  };
  // Starts the server and managers; check ok() before use.
  explicit XSession(const Options& options);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ok() const { return display_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }  // ":N"
  ::Display* display() const { return display_; }
  pid_t serverPid() const { return server_.pid(); }
  // Ends the X server, as when the user's session ends.
  void stopServer();
  pid_t compositorPid() const { return compositor_.pid(); }
  // Ends the compositing manager, as when it crashes or the user quits it;
  // starts one again and waits until it owns the compositing selection.
  void stopCompositor();
  bool startCompositor();
  int width() const { return options_.width; }
  int height() const { return options_.height; }

  // Top-level windows (root children) whose WM_CLASS class is `klass`, with
  // their WM_WINDOW_ROLE, mapped or not.
  struct Found {
    Window window;
    std::string role;
    bool viewable;
    int x, y, width, height;  // root coordinates
  };
  std::vector<Found> windowsOfClass(const std::string& klass);
  // The pixel at (x, y) of the root window, as 0xRRGGBB.
  unsigned long pixel(int x, int y);
  // The window with keyboard focus.
  Window focus();
  // A window's top-left corner in root coordinates.
  bool rootPosition(Window window, int* x, int* y);
  // Clicks button 1 at (x, y) of the root window through xdotool.
  bool click(int x, int y);
  // Types one key through xdotool.
  bool key(const std::string& name);
  bool hasWindowManager();
  bool hasCompositor();

 private:
  bool windowManagerFramesWindows();
  Options options_;
  std::string name_;
  std::string error_;
  // The managers' home; declared before them, so it goes only after they have stopped.
  tavro::testsupport::TempDir home_{"tavro-xsession"};
  Child server_, windowManager_, compositor_;
  ::Display* display_ = nullptr;
};

using tavro::testsupport::TempDir;
using tavro::testsupport::read_file;
bool fileExists(const std::string& path);

}  // namespace tavro::shield::testing
