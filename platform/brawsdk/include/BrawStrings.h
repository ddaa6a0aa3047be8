/*
 * Ref-counted text objects standing in for CoreFoundation strings.
 *
 * The Blackmagic RAW interfaces pass texts as CFStringRef: clip paths and folders
 * going in, timecodes, camera types, metadata keys and values coming out. Here a
 * CFStringRef points to an immutable, reference-counted block of UTF-8 bytes.
 *
 * Both sides of the interface carry these functions: the dispatch library that
 * programs compile in, and the SDK library itself (hidden there). They agree on the
 * block's layout below and both allocate with malloc, so a string made on one side
 * may be released on the other.
 *
 * Ownership follows CoreFoundation's rule: a string obtained from a function with
 * Create in its name, or handed out by an SDK call documented as "caller releases",
 * holds one reference that the receiver gives back with CFRelease. Every function is
 * safe to call from any thread; a string is never modified after creation.
 */
#ifndef BRAW_STRINGS_H_
#define BRAW_STRINGS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The block behind a CFStringRef. `length` counts UTF-16 code units (as
 * CoreFoundation does), `size` the UTF-8 bytes in `bytes`, which may hold NULs and
 * are followed by one terminating NUL. Treat as opaque. */
typedef struct BrawStringBlock {
  int32_t refs;       /* atomically updated */
  uint32_t size;
  int64_t length;
  char bytes[];
} BrawStringBlock;

typedef const BrawStringBlock* CFStringRef;
typedef int64_t CFIndex;
typedef uint32_t CFStringEncoding;
typedef const void* CFAllocatorRef; /* ignored; pass NULL */

/* The one encoding these strings convert to and from. */
#define kCFStringEncodingUTF8 ((CFStringEncoding)0x08000100u)

/* A new string holding the bytes up to `text`'s NUL; NULL when `text` is NULL or the
 * encoding is not UTF-8. Bytes that are not well-formed UTF-8 are kept as they are,
 * each counting as one UTF-16 unit: file names here are bytes, and a clip whose name
 * is not UTF-8 must still open. (Every text the SDK hands out is well-formed.) */
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                      CFStringEncoding encoding);

/* As above for `count` bytes, which may hold NULs. */
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const uint8_t* bytes,
                                    CFIndex count, CFStringEncoding encoding,
                                    uint8_t isExternalRepresentation);

/* The length in UTF-16 code units; 0 for NULL. */
CFIndex CFStringGetLength(CFStringRef string);

/* The most bytes `length` UTF-16 code units can take in `encoding`, without the
 * terminating NUL: 3 per unit in UTF-8. -1 (kCFNotFound) on overflow or another
 * encoding. */
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

/* Copies the string's bytes and a terminating NUL into `buffer` of `bufferSize`
 * bytes. Returns 0 (false), leaving the buffer's first byte NUL when it has one, when
 * the string is NULL, the encoding is not UTF-8 or the bytes and NUL do not fit. */
uint8_t CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

/* The string's bytes, NUL-terminated, valid while a reference is held; NULL for
 * NULL. A convenience CoreFoundation offers only sometimes. */
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);

/* Adds a reference and returns `string`; NULL stays NULL. */
CFStringRef CFRetain(CFStringRef string);

/* Gives back one reference; the last one frees the string. NULL is ignored. */
void CFRelease(CFStringRef string);

#define kCFNotFound ((CFIndex)-1)

#ifdef __cplusplus
}
#endif

#endif /* BRAW_STRINGS_H_ */
