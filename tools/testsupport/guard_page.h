// Memory that ends where a PROT_NONE page begins, for tests that must see a
// write (or read) one byte past a buffer, also one made by an uninstrumented
// library where sanitizers are blind.
#ifndef TOOLS_TESTSUPPORT_GUARD_PAGE_H_
#define TOOLS_TESTSUPPORT_GUARD_PAGE_H_

#include <cstddef>
#include <cstdint>

namespace tavro::testsupport {

// `size` bytes whose last byte sits directly before an inaccessible page:
// touching the byte after it raises SIGSEGV. The bytes start zeroed.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return data_; }  // null when the mapping failed
  size_t size() const { return size_; }

 private:
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// While one exists, a SIGSEGV prints "<what>: fault past a guarded buffer
// during <label>\n" on stderr and ends the process with status 1, so the
// log names the case that overran. The label is copied (up to 255 bytes).
class GuardReport {
 public:
  explicit GuardReport(const char* what);
  ~GuardReport();
  GuardReport(const GuardReport&) = delete;
  GuardReport& operator=(const GuardReport&) = delete;

  void label(const char* text);
};

}  // namespace tavro::testsupport

#endif  // TOOLS_TESTSUPPORT_GUARD_PAGE_H_
