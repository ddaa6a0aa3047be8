#include "shield/stop_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace tavro::shield {

namespace {

constexpr char kStop[] = "stop";
constexpr size_t kStopSize = sizeof(kStop) - 1;

bool writeAll(int fd) {
  size_t written = 0;
  while (written < kStopSize) {
    const ssize_t n = write(fd, kStop + written, kStopSize - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Opened with mode 0666 so the process umask gives the default permissions.
int createNew(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0) {  // left by a crash
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  }
  return fd;
}

}  // namespace

bool writeStopFile(const std::string& path) {
  if (path.empty()) return false;
  // Written beside the target and renamed over it, so the host never sees a
  // partly written file.
  const std::string temp = path + ".stop-" + std::to_string(getpid());
  const int fd = createNew(temp);
  if (fd >= 0) {
    const bool ok = writeAll(fd);
    const bool closed = close(fd) == 0;
    if (ok && closed && rename(temp.c_str(), path.c_str()) == 0) return true;
    unlink(temp.c_str());
  }
  // A folder we may not create files in can still hold a file we may write.
  const int direct = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (direct < 0) return false;
  const bool ok = writeAll(direct);
  return close(direct) == 0 && ok;
}

}  // namespace tavro::shield
