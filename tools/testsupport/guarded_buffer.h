// A buffer that ends right at an inaccessible page, so a library that reads or
// writes even one byte past it (where sanitizers cannot see, in uninstrumented
// code) faults at once.
#ifndef TOOLS_TESTSUPPORT_GUARDED_BUFFER_H_
#define TOOLS_TESTSUPPORT_GUARDED_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace tavro::testsupport {

class GuardedBuffer {
 public:
  // `size` bytes, zero-filled; data() is null when the pages could not be mapped.
  explicit GuardedBuffer(size_t size);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* map_ = nullptr;
  size_t map_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tavro::testsupport

#endif  // TOOLS_TESTSUPPORT_GUARDED_BUFFER_H_
