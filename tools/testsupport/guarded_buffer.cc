/*
 * Maps the buffer's pages plus one inaccessible page and hands out the bytes that end exactly at
 * that page.
 */
#include "guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

namespace tavro::testsupport {

GuardedBuffer::GuardedBuffer(size_t size) : size_(size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t body = (size + page - 1) / page * page;
  map_size_ = body + page;
  void* p = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  map_ = p;
  auto* base = static_cast<uint8_t*>(p);
  if (mprotect(base + body, page, PROT_NONE) != 0) return;
  // With 4096-byte pages, 100 bytes start at offset 3996, so data_ is only as aligned as the size
  // allows.
  data_ = base + body - size;
}

GuardedBuffer::~GuardedBuffer() {
  if (map_ != nullptr) munmap(map_, map_size_);
}

}  // namespace tavro::testsupport
