// Frame-sized memory on virtual machines: the first touch of each 4 KiB page
// is a page fault, and there each fault is slow (on a shared one, 16 ms of
// faults for a 6 MB buffer; 0.6 ms in 2 MiB pages). Buffers that hold whole
// frames ask for huge pages before their first use.
#ifndef CLIPTOOL_MEMORY_H_
#define CLIPTOOL_MEMORY_H_

#include <cstddef>

namespace cliptool {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages. Call it before the memory is first touched. A hint: a
// kernel that declines changes nothing but the speed.
void advise_huge_pages(void* data, size_t size);

// Makes the whole pages inside [data, data + size) present in one call, before
// they are first written, instead of one fault per page. Best effort: kernels
// before 5.14 refuse it and the pages fault in as before.
void map_pages_now(void* data, size_t size);

}  // namespace cliptool

#endif  // CLIPTOOL_MEMORY_H_
