/*
 * Writes past the stdio buffer straight to the descriptor, flushing first so that earlier buffered
 * bytes keep their place.
 */
#include "output.h"

#include <csignal>

#include "common/stdio.h"

namespace cliptool {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

bool write_fully(FILE* out, const void* data, size_t size) {
  if (std::fflush(out) != 0) return false;
  const int fd = fileno(out);
  if (fd < 0) return false;
  return tavro::write_all(fd, data, size);
}

}  // namespace cliptool
