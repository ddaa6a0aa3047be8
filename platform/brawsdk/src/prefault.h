// Mapping a new buffer's pages in one call before it is filled.
#ifndef BRAWSDK_PREFAULT_H_
#define BRAWSDK_PREFAULT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace brawsdk {

// Makes the whole pages inside [data, data + size) present and writable. A buffer
// the allocator has just taken from the system faults page by page as it is first
// written, and in a virtual machine each of those faults costs as much as copying
// dozens of pages; one call maps them all for a fraction of that. Pages already
// present (a buffer reused from the heap) cost a walk of their table entries.
// Best effort: a kernel without MADV_POPULATE_WRITE (before 5.14) refuses it, and
// the pages then fault in as before.
inline void prefault(void* data, size_t size) {
  constexpr size_t kWorthIt = 256 * 1024;  // below this the faults are few
  if (size < kWorthIt) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace brawsdk

#endif  // BRAWSDK_PREFAULT_H_
