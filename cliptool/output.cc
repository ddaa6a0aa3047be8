#include "output.h"

#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace cliptool {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

bool write_fully(FILE* out, const void* data, size_t size) {
  if (std::fflush(out) != 0) return false;
  const int fd = fileno(out);
  if (fd < 0) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace cliptool
