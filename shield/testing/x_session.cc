/*
 * Runs child processes with fork and exec and builds a private display out of them: a virtual X
 * server first, then the optional window manager and compositor as its clients. Child owns one
 * process id and one pipe end, and keeps the exit status once the process is reaped, after which
 * that id is not signalled again. XSession leaves display_ set only when the requested parts have
 * answered. The Xlib probes use that connection, so they must not be called after a failed start
 * or after stopServer.
 */
#include "shield/testing/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

extern char** environ;

namespace tavro::shield::testing {

using Clock = std::chrono::steady_clock;

namespace {

using namespace std::chrono_literals;

// Returning at all is the point: Xlib's default handler ends the process on a protocol error, and
// a probed window may vanish between two calls.
int ignoreXErrors(::Display*, XErrorEvent*) { return 0; }

std::vector<std::string> environmentWith(const std::string& display,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto overridden = [&](const char* entry) {
    // An inherited DISPLAY is dropped even when no new one is given, so an empty `display` leaves
    // the child without one.
    if (strncmp(entry, "DISPLAY=", 8) == 0) return true;
    for (const std::string& e : extra) {
      const size_t eq = e.find('=');
      // The comparison takes in the '=', so HOME=/tmp replaces the inherited HOME but leaves a
      // variable named HOMEPAGE alone. Entries in `extra` must have the form NAME=value for this.
      if (strncmp(entry, e.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The result points into `strings`, which must stay alive and unchanged while it is used. The
// closing null ends the list for exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv`; `dupTo` lists (from, to) descriptors for the child.
pid_t forkExec(std::vector<std::string> argv, std::vector<std::string> env,
               const std::vector<std::pair<int, int>>& dupTo, const std::string& cwd) {
  // Both arrays are built before the fork, since allocating in the child could block for good on a
  // lock another thread held.
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
  // The parent may have died before prctl took effect, and then no death signal would come.
  if (getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives exec; a SIGTERM blocked in the test would otherwise stay blocked in
  // the child and stop() would have to wait for SIGKILL.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const auto& [from, to] : dupTo) {
    if (from == to) {
      // dup2 onto the same number does nothing and leaves close-on-exec set, so the flag is
      // cleared by hand. A copy made by dup2 starts without it.
      fcntl(from, F_SETFD, 0);
    } else {
      dup2(from, to);
    }
  }
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

}  // namespace

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Tested before the clock, so a zero timeout still gets one try.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

Child Child::spawn(const std::vector<std::string>& argv, const std::string& display,
                   const Options& options) {
  Child child;
  int pipeFds[2] = {-1, -1};
  if (options.captureStdout && pipe2(pipeFds, O_CLOEXEC) != 0) return child;
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<std::pair<int, int>> dups{{devNull, 0}};
  dups.push_back({options.captureStdout ? pipeFds[1] : devNull, 1});
  if (!options.keepStderr) dups.push_back({devNull, 2});
  dups.insert(dups.end(), options.passFds.begin(), options.passFds.end());
  child.pid_ = forkExec(argv, environmentWith(display, options.env), dups, options.cwd);
  close(devNull);
  if (options.captureStdout) {
    // While we held the write end ourselves, the read end would never reach EOF after the child's
    // exit.
    close(pipeFds[1]);
    child.out_ = pipeFds[0];
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)),
      status_(other.status_), buffered_(std::move(other.buffered_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first, which can block for seconds; overwriting pid_ alone
    // would leave it running and unreaped.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    status_ = other.status_;
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

Child::~Child() { stop(); }

bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  // A result of 0 means still running. The child's own id means it has just been reaped, so the
  // status is stored: waitpid cannot deliver it twice. An error counts as not running, with no
  // status.
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = status;
    return false;
  }
  return done == 0;
}

bool Child::readSome(Clock::time_point deadline) {
  if (out_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd fd{out_, POLLIN, 0};
  // A poll that ends without data still returns true; the caller comes round again and the check
  // above then finds the deadline passed.
  if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return true;
  char buffer[512];
  const ssize_t n = read(out_, buffer, sizeof buffer);
  if (n <= 0) {
    close(out_);
    out_ = -1;
    return false;
  }
  buffered_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  do {
    // The buffer is searched before any wait, so a line already there is returned even with a zero
    // timeout. Text after the line end stays for the next call, and an unfinished last line stays
    // for readAll.
    const size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
  } while (readSome(deadline));
  return std::nullopt;
}

std::string Child::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (readSome(deadline)) {
  }
  return std::exchange(buffered_, {});
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  pollUntil([&] { return !running(); }, timeout);
  return status_;
}

void Child::signal(int sig) {
  // Once the child is reaped, the system may give its number to an unrelated process.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

// A second call does nothing, as pid_ and out_ end as -1. status_ is kept, so wait() still returns
// it afterwards.
void Child::stop() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGTERM);
    if (!wait(3s)) {
      kill(pid_, SIGKILL);
      int status = 0;
      if (waitpid(pid_, &status, 0) == pid_) status_ = status;
    }
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
  pid_ = -1;
}

// Gives -1 both at a timeout and for a death by signal, and 127 when the program could not be
// executed. At a timeout the Child's destructor ends the process.
int runProgram(const std::vector<std::string>& argv, const std::string& display,
               std::chrono::milliseconds timeout) {
  Child child = Child::spawn(argv, display);
  const std::optional<int> status = child.wait(timeout);
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

XSession::XSession(const Options& options) : options_(options) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return;
  }
  // The server picks a free display number itself and writes it when ready.
  const std::string screen =
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                "-nolisten", "tcp", "-br", "-noreset"};
  Child::Options serverOptions;
  serverOptions.passFds = {{ready[1], 3}};
  server_ = Child::spawn(argv, "", serverOptions);
  // With our copy closed, a server that exits early makes the read below return 0, and the loop
  // ends without waiting out the 15 seconds.
  close(ready[1]);
  std::string number;
  const auto deadline = Clock::now() + 15s;
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd fd{ready[0], POLLIN, 0};
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not start";
    return;
  }
  name_ = ":" + number.substr(0, number.find('\n'));
  ::Display* display = XOpenDisplay(name_.c_str());
  if (display == nullptr) {
    error_ = "cannot open " + name_;
    return;
  }
  XSetErrorHandler(ignoreXErrors);

  if (options.windowManager) {
    // A home of its own keeps the manager away from the user's configuration and cache.
    const std::string& home = home_.path();
    Child::Options managerOptions;
    managerOptions.env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home, "XDG_CACHE_HOME=" + home};
    windowManager_ = Child::spawn({"openbox", "--sm-disable"}, name_, managerOptions);
    // Set early because both checks below read display_. On failure it goes back to null, so ok()
    // is false and the destructor does not close the connection again.
    display_ = display;
    if (!pollUntil([&] { return hasWindowManager(); }, 15s) || !windowManagerFramesWindows()) {
      error_ = "openbox did not start";
      display_ = nullptr;
      XCloseDisplay(display);
      return;
    }
  }
  if (options.compositor) {
    display_ = display;
    if (!startCompositor()) {
      error_ = "xcompmgr did not start";
      display_ = nullptr;
      XCloseDisplay(display);
      return;
    }
  }
  display_ = display;
}

XSession::~XSession() {
  compositor_.stop();
  windowManager_.stop();
  // Closed while the server still runs, since Xlib ends the whole process when it finds its
  // connection broken.
  if (display_ != nullptr) XCloseDisplay(display_);
  server_.stop();
}

void XSession::stopServer() {
  compositor_.stop();
  windowManager_.stop();
  if (display_ != nullptr) XCloseDisplay(display_);
  display_ = nullptr;
  server_.stop();
}

void XSession::stopCompositor() {
  compositor_.stop();
  // The server clears the selection when its owner's connection closes, which can come slightly
  // after the exit.
  pollUntil([&] { return !hasCompositor(); }, 5s);
}

bool XSession::startCompositor() {
  compositor_ = Child::spawn({"xcompmgr"}, name_);
  return pollUntil([&] { return hasCompositor(); }, 15s);
}

bool XSession::hasWindowManager() {
  Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1) {
    found = true;
  }
  if (data != nullptr) XFree(data);
  return found;
}

// The manager announces itself before it is ready to manage windows, and a
// window mapped in between may never show. A probe window it has framed
// proves it ready.
bool XSession::windowManagerFramesWindows() {
  const Window root = DefaultRootWindow(display_);
  const Window probe = XCreateSimpleWindow(display_, root, 0, 0, 10, 10, 0, 0, 0);
  auto framed = [&] {
    Window rootReturn, parent = None, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, probe, &rootReturn, &parent, &children, &count) && children) {
      XFree(children);
    }
    // A reparenting manager puts the probe inside a frame, so its parent is then no longer the
    // root.
    return parent != None && parent != root;
  };
  bool ready = false;
  for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
    XMapWindow(display_, probe);
    XSync(display_, False);
    ready = pollUntil(framed, 500ms);
    if (!ready) {
      // Unmapping and mapping again sends a fresh map request, for a manager that was not yet
      // listening at the last one. Twenty tries of 500 ms give it about ten seconds.
      XUnmapWindow(display_, probe);
      XSync(display_, False);
    }
  }
  XDestroyWindow(display_, probe);
  XSync(display_, False);
  return ready;
}

bool XSession::hasCompositor() {
  Atom selection = XInternAtom(display_, "_NET_WM_CM_S0", False);
  return XGetSelectionOwner(display_, selection) != None;
}

// Looks only at the root's direct children, so a client inside a frame is not found unless the
// frame itself carries the class.
std::vector<XSession::Found> XSession::windowsOfClass(const std::string& klass) {
  std::vector<Found> found;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
    return found;
  }
  Atom roleAtom = XInternAtom(display_, "WM_WINDOW_ROLE", False);
  for (unsigned i = 0; i < count; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(display_, children[i], &hint)) continue;
    const bool match = hint.res_class != nullptr && klass == hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
    if (!match) continue;
    Found entry{children[i], "", false, 0, 0, 0, 0};
    XTextProperty role{};
    if (XGetTextProperty(display_, children[i], &role, roleAtom) && role.value != nullptr) {
      entry.role.assign(reinterpret_cast<char*>(role.value), role.nitems);
      XFree(role.value);
    }
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, children[i], &attributes)) {
      entry.viewable = attributes.map_state == IsViewable;
      entry.x = attributes.x;
      entry.y = attributes.y;
      entry.width = attributes.width;
      entry.height = attributes.height;
    }
    found.push_back(entry);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Returns 0 when the image cannot be read, which a caller cannot tell from black.
unsigned long XSession::pixel(int x, int y) {
  XImage* image =
      XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return value;
}

Window XSession::focus() {
  Window window = None;
  int revert = 0;
  XGetInputFocus(display_, &window, &revert);
  return window;
}

bool XSession::rootPosition(Window window, int* x, int* y) {
  Window child;
  return XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, x, y,
                               &child) != 0;
}

bool XSession::click(int x, int y) {
  // True says that xdotool exited with 0, not that a window has already reacted.
  return runProgram({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                    name_) == 0;
}

bool XSession::key(const std::string& name) {
  return runProgram({"xdotool", "key", name}, name_) == 0;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace tavro::shield::testing
