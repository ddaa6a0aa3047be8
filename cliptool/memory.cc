/*
 * Narrows a byte range to the whole pages inside it and hands those to madvise, ignoring the
 * result.
 */
#include "memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace cliptool {

void advise_huge_pages(void* data, size_t size) {
  constexpr uintptr_t kHugePage = kHugePageSize;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  // Start rounds up, end down: 4 MiB from address 3 MiB gives 4 to 6 MiB, one page.
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + size) & ~(kHugePage - 1);
  // With no whole page inside, end can lie below begin and the difference would wrap.
  if (end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void map_pages_now(void* data, size_t size) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace cliptool
