// Counts allocations through operator new, on the threads that ask for it, so that a test
// can show a path allocates nothing (one that must still work when memory has run out).
// Replaces the program's operator new and delete: include it in one source file of a test
// program only. Under AddressSanitizer, which keeps its own operator new, nothing is
// replaced and the count stays 0.
#ifndef TOOLS_TESTSUPPORT_COUNTED_NEW_H_
#define TOOLS_TESTSUPPORT_COUNTED_NEW_H_

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tavro::testsupport {

// While true, this thread's allocations add to counted_news.
inline thread_local bool count_news = false;
inline std::atomic<int> counted_news{0};

}  // namespace tavro::testsupport

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t size) {
  if (tavro::testsupport::count_news) tavro::testsupport::counted_news.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The pair of the operator new above; the compiler cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

#endif  // TOOLS_TESTSUPPORT_COUNTED_NEW_H_
