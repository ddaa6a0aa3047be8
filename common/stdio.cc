#include "common/stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro {

namespace {

// Waits until `fd` can take more bytes. False when it never will: the
// descriptor is not open, or its reader has gone (POLLERR); the caller's next
// write would only report the same.
bool wait_writable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    const int ready = poll(&entry, 1, -1);
    if (ready > 0) {
      if ((entry.revents & (POLLERR | POLLNVAL)) != 0) return false;
      return (entry.revents & POLLOUT) != 0;  // a hang-up alone never frees room
    }
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

// A descriptor that reads as end of file and refuses writes: /dev/null opened
// read-only, or, where that cannot be opened, the read end of a pipe whose
// write end is closed at once.
int dead_end() {
  const int fd = open("/dev/null", O_RDONLY | O_NOCTTY);
  if (fd >= 0) return fd;
  int ends[2];
  if (pipe(ends) != 0) return -1;
  close(ends[1]);
  return ends[0];
}

}  // namespace

void ensure_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, which is `fd` itself, as those below it are open.
    const int got = dead_end();
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written > 0) {
      bytes += written;
      size -= static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(fd)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void widen_pipe(int fd) {
  constexpr int kWanted = 1 << 20;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int current = fcntl(fd, F_GETPIPE_SZ);
  if (current < 0) return;
  // An unprivileged process may be held to a lower ceiling (fs.pipe-max-size, or
  // its share of pipe memory): take the largest size granted.
  for (int size = kWanted; size > current; size /= 2) {
    if (fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
}

}  // namespace tavro
