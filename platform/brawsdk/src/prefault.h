// Mapping a new buffer's pages in one call before it is filled.
#ifndef BRAWSDK_PREFAULT_H_
#define BRAWSDK_PREFAULT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace brawsdk {

// Makes the whole pages inside [data, data + size) present and writable. A buffer
// the allocator has just taken from the system faults page by page as it is first
// written, and in a virtual machine each of those faults costs as much as copying
// dozens of pages; one call maps them all for a fraction of that. A buffer the heap
// hands back again usually has its pages already: only from its first missing page
// on is anything mapped, since mapping present pages would still walk each one.
// Best effort: a kernel without MADV_POPULATE_WRITE (before 5.14) refuses it, and
// the pages then fault in as before.
inline void prefault(void* data, size_t size) {
  constexpr size_t kWorthIt = 256 * 1024;  // below this the faults are few
  if (size < kWorthIt) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  uintptr_t begin = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + size) & ~(page - 1);
  unsigned char resident[1024];  // one byte a page
  while (begin < end) {
    const size_t pages = std::min<size_t>((end - begin) / page, sizeof resident);
    if (mincore(reinterpret_cast<void*>(begin), pages * page, resident) != 0) break;
    size_t present = 0;
    while (present < pages && (resident[present] & 1) != 0) ++present;
    begin += present * page;
    if (present < pages) break;
  }
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace brawsdk

#endif  // BRAWSDK_PREFAULT_H_
