#include "updater/context.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tavro::updater {

void pause_for(std::chrono::microseconds duration) {
  if (duration.count() <= 0) return;
  timespec left{static_cast<time_t>(duration.count() / 1000000),
                static_cast<long>(duration.count() % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

HostWatch::HostWatch(pid_t pid) : pid_(pid) {
  // By system call: older C libraries lack the wrapper. The handle is
  // close-on-exec, so no tool inherits it.
  fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd_ < 0 && errno == ESRCH) gone_ = true;
}

HostWatch::~HostWatch() {
  if (fd_ >= 0) close(fd_);
}

bool HostWatch::exists() const {
  if (gone_) return false;
  if (fd_ < 0) return kill(pid_, 0) == 0;
  // Readable once the process has ended.
  pollfd pfd{fd_, POLLIN, 0};
  int ready;
  while ((ready = poll(&pfd, 1, 0)) < 0 && errno == EINTR) {
  }
  return ready == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool is_real_directory(const std::string& path) {
  struct stat st;
  return lstat(without_trailing_slashes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void create_marker(Context& context) {
  context.lock.clear();
  const std::string path =
      context.settings.tmp_dir + "/tavro-update-in-progress-" + std::to_string(getuid());
  // mkstemp makes a fresh file of our own (O_CREAT|O_EXCL); rename then puts it
  // in place without following whatever was planted at the path. In a sticky
  // /tmp another user's entry cannot be replaced, and then no marker is made.
  std::string aside = path + ".XXXXXX";
  int fd = mkostemp(aside.data(), O_CLOEXEC);
  if (fd < 0) return;
  const std::string text = std::to_string(getpid()) + "\n";
  bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) ==
                                         static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (ok && rename(aside.c_str(), path.c_str()) == 0) {
    context.lock = path;
    return;
  }
  unlink(aside.c_str());
}

void remove_marker(Context& context) {
  if (context.lock.empty()) return;
  unlink(context.lock.c_str());
  context.lock.clear();
}

RunResult open_app(const Context& context, const std::string& app) {
  if (context.background)
    return context.runner.run(Tool::open, {"-g", path_argument(app)}, kQuiet);
  return context.runner.run(Tool::open, {path_argument(app)}, kQuiet);
}

void bail(Context& context, const std::string& oldapp) {
  remove_marker(context);
  if (!context.quiet) open_app(context, oldapp);
}

void remove_tree(const Context& context, const std::string& path, Redirect redirect) {
  context.runner.run(Tool::rm, {"-rf", path_argument(path)}, redirect);
}

void remove_file(const Context& context, const std::string& path) {
  context.runner.run(Tool::rm, {"-f", path_argument(path)}, kInherit);
}

}  // namespace tavro::updater
