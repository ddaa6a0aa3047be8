// The CFStringRef stand-in: immutable UTF-8 blocks with an atomic reference count.
#include <cstdlib>
#include <cstring>

#include "BrawStrings.h"
#include "utf8.h"

namespace {

// Counts UTF-16 code units: one or two per well-formed UTF-8 sequence, one per byte
// that is not part of one. No unit takes more than 3 bytes, so the size bound holds.
int64_t utf16_length(const uint8_t* s, size_t n) {
  int64_t units = 0;
  size_t i = 0;
  while (i < n) {
    uint32_t cp = 0;
    const size_t len = brawsdk::utf8_sequence(s + i, n - i, &cp);
    // F0 9F 8E A5 is one code point above U+FFFF and counts 2; a stray FF gives length 0, counts 1
    // and moves on by one byte.
    units += len != 0 && cp >= 0x10000 ? 2 : 1;
    i += len != 0 ? len : 1;
  }
  return units;
}

}  // namespace

extern "C" {

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const uint8_t* bytes, CFIndex count,
                                    CFStringEncoding encoding, uint8_t) {
  // The INT32_MAX limit lets the byte count fit the block's 32-bit size field. Null bytes are
  // accepted only with a count of 0.
  if (encoding != kCFStringEncodingUTF8 || count < 0 || count > INT32_MAX ||
      (bytes == nullptr && count != 0)) {
    return nullptr;
  }
  const size_t n = static_cast<size_t>(count);
  const int64_t length = utf16_length(bytes, n);
  // Header, text and a closing NUL share one allocation, so a single free releases the string and
  // its bytes can be handed out as a C string.
  auto* block = static_cast<BrawStringBlock*>(std::malloc(sizeof(BrawStringBlock) + n + 1));
  if (block == nullptr) return nullptr;
  block->refs = 1;
  block->size = static_cast<uint32_t>(n);
  block->length = length;
  if (n != 0) std::memcpy(block->bytes, bytes, n);
  block->bytes[n] = '\0';
  return block;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      CFStringEncoding encoding) {
  if (text == nullptr) return nullptr;
  return CFStringCreateWithBytes(allocator, reinterpret_cast<const uint8_t*>(text),
                                 static_cast<CFIndex>(std::strlen(text)), encoding, 0);
}

CFIndex CFStringGetLength(CFStringRef string) {
  return string == nullptr ? 0 : string->length;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // Dividing the limit by 3 first keeps length * 3 from overflowing.
  if (encoding != kCFStringEncodingUTF8 || length < 0 || length > INT64_MAX / 3) {
    return kCFNotFound;
  }
  return length * 3;
}

uint8_t CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  if (buffer == nullptr || bufferSize <= 0) return 0;
  // Cleared before the remaining checks, so a refused conversion leaves an empty string in the
  // buffer.
  buffer[0] = '\0';
  if (string == nullptr || encoding != kCFStringEncodingUTF8) return 0;
  // The terminator needs room too: "abc" takes 4 bytes. Nothing is ever cut short to fit.
  if (static_cast<uint64_t>(bufferSize) < static_cast<uint64_t>(string->size) + 1) return 0;
  std::memcpy(buffer, string->bytes, string->size + 1u);
  return 1;
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  if (string == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  return string->bytes;
}

CFStringRef CFRetain(CFStringRef string) {
  if (string != nullptr) {
    // Relaxed order is enough here, because the caller already holds a reference that keeps the
    // block alive.
    __atomic_fetch_add(&const_cast<BrawStringBlock*>(string)->refs, 1, __ATOMIC_RELAXED);
  }
  return string;
}

void CFRelease(CFStringRef string) {
  if (string == nullptr) return;
  auto* block = const_cast<BrawStringBlock*>(string);
  // Acquire-release order makes other threads' earlier use of the block happen before the thread
  // that drops the last reference frees it.
  if (__atomic_sub_fetch(&block->refs, 1, __ATOMIC_ACQ_REL) == 0) std::free(block);
}

}  // extern "C"
