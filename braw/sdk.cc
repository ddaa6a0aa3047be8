/*
 * Turns a CoreFoundation string into a std::string through a zeroed heap buffer sized for the
 * longest possible result; null, an oversized length, a failed allocation or a failed conversion
 * gives an empty string.
 */
#include "braw/sdk.h"

#include <cstring>
#include <memory>
#include <new>

namespace braw {

std::string cfstr(CFStringRef string) {
  if (string == nullptr) return std::string();
  const CFIndex most = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string),
                                                         kCFStringEncodingUTF8);
  // kCFNotFound (overflow), or a length no text of this process can have.
  if (most < 0 || most >= CFIndex{1} << 31) return std::string();
  // One byte beyond the worst case, for the terminating NUL.
  const size_t size = static_cast<size_t>(most) + 1;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
  if (!buffer) return std::string();
  if (!CFStringGetCString(string, buffer.get(), static_cast<CFIndex>(size),
                          kCFStringEncodingUTF8)) {
    return std::string();
  }
  return std::string(buffer.get(), strnlen(buffer.get(), size));
}

}  // namespace braw
