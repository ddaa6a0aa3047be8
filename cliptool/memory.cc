#include "memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace cliptool {

void advise_huge_pages(void* data, size_t size) {
  constexpr uintptr_t kHugePage = kHugePageSize;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + size) & ~(kHugePage - 1);
  if (end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace cliptool
