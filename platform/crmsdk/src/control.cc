/*
 * Keeps the last-error text and the trace file descriptor for the whole process, each behind its
 * own mutex, and turns environment variables into a Switches value. Failing calls store their text
 * through fail and callers copy it out through last_error. Trace lines go out only between
 * trace_open and trace_close; outside that span trace returns without writing.
 */
#include "control.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace crmsdk {

namespace {

std::mutex g_error_mutex;
char g_last_error[512] = "no error";  // guarded by g_error_mutex

std::mutex g_trace_mutex;
int g_trace_fd = -1;  // guarded by g_trace_mutex

}  // namespace

Switches read_switches() {
  Switches s;
  // A variable that is set but empty still refuses the start, with an empty error text.
  if (const char* v = std::getenv("TAVRO_CRMSDK_REFUSE_START")) {
    s.refuse_start = true;
    s.refuse_text = v;
  }
  if (const char* v = std::getenv("TAVRO_CRMSDK_TRACE")) s.trace_path = v;
  if (const char* v = std::getenv("TAVRO_CRMSDK_FAIL_FRAMES")) {
    s.failing_frames = number_list(v);
  }
  if (const char* v = std::getenv("TAVRO_CRMSDK_REFUSE_PROCESS_REFS")) {
    s.refused_refs = number_list(v);
  }
  return s;
}

std::vector<uint32_t> number_list(const std::string& list) {
  std::vector<uint32_t> numbers;
  const char* p = list.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    // strtoull reports overflow only through errno, so a value left by an earlier call must be
    // cleared. For "3,x,7" the list becomes 3 and 7.
    errno = 0;
    const unsigned long long value = std::strtoull(p, &end, 10);
    if (end != p && errno == 0 && value <= UINT32_MAX) {
      numbers.push_back(static_cast<uint32_t>(value));
    }
    p = std::strchr(p, ',');
    if (p == nullptr) break;
    ++p;
  }
  return numbers;
}

bool listed(const std::vector<uint32_t>& list, uint32_t n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

int32_t fail(int32_t code, const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_error_mutex);
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(g_last_error, sizeof g_last_error, format, args) < 0) g_last_error[0] = '\0';
  va_end(args);
  return code;
}

void last_error(char* buffer, int32_t size) {
  std::lock_guard<std::mutex> lock(g_error_mutex);
  // The caller must pass a size of at least 1, or the subtraction wraps; a size of 1 yields just
  // the NUL.
  const size_t n = std::min(std::strlen(g_last_error), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, g_last_error, n);
  buffer[n] = '\0';
}

void trace_open(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  if (g_trace_fd >= 0 || path.empty()) return;
  // A failed open leaves -1, which turns tracing off without failing the start.
  g_trace_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void trace_close() {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  if (g_trace_fd >= 0) ::close(g_trace_fd);
  g_trace_fd = -1;
}

void trace(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  if (g_trace_fd < 0) return;
  char line[4200];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the uncut length, so a 5000-byte line is clamped to 4198, the text that
  // fits; the newline then replaces the NUL and 4199 bytes are written.
  if (static_cast<size_t>(n) > sizeof line - 2) n = sizeof line - 2;
  line[n] = '\n';
  // One write per line, so lines from several processes appending never interleave.
  ssize_t ignored = ::write(g_trace_fd, line, static_cast<size_t>(n) + 1);
  (void)ignored;
}

}  // namespace crmsdk
