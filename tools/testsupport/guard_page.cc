/*
 * Places a buffer directly before an inaccessible page and, separately, turns the resulting
 * SIGSEGV into a readable message. The report's text lives in globals and is built ahead of the
 * fault, so reports must not overlap.
 */
#include "tools/testsupport/guard_page.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavro::testsupport {

GuardedBuffer::GuardedBuffer(size_t size) : size_(size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = (size + page - 1) / page;
  mapping_size_ = (pages + 1) * page;
  void* mapping =
      mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return;
  mapping_ = mapping;
  uint8_t* guard = static_cast<uint8_t*>(mapping) + pages * page;
  if (mprotect(guard, page, PROT_NONE) != 0) return;
  // With 4096-byte pages, 5000 bytes take two pages plus the guard, and data_ starts at offset
  // 3192.
  data_ = guard - size;
}

GuardedBuffer::~GuardedBuffer() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
}

namespace {

char g_message[512];
size_t g_prefix = 0;
size_t g_length = 0;
struct sigaction g_previous;

// Only write and _exit run here, both async-signal-safe.
void on_fault(int) {
  ssize_t ignored = write(STDERR_FILENO, g_message, g_length);
  (void)ignored;
  _exit(1);
}

// The limits keep the text inside g_message: at most 200 + 37 + 255 characters and a newline, 493
// of 512.
void append(const char* text, size_t limit) {
  const size_t n = std::min(std::strlen(text), limit);
  std::memcpy(g_message + g_length, text, n);
  g_length += n;
}

}  // namespace

GuardReport::GuardReport(const char* what) {
  g_length = 0;
  append(what, 200);
  append(": fault past a guarded buffer during ", 40);
  g_prefix = g_length;
  label("set-up");
  struct sigaction action = {};
  action.sa_handler = on_fault;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &g_previous);
}

GuardReport::~GuardReport() { sigaction(SIGSEGV, &g_previous, nullptr); }

void GuardReport::label(const char* text) {
  // Rewinds to just after the fixed prefix, so a new label replaces the old one.
  g_length = g_prefix;
  append(text, 255);
  g_message[g_length++] = '\n';
}

}  // namespace tavro::testsupport
