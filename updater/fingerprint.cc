/*
 * Digests a directory tree by walking it with fts and feeding each entry into one SHA-256 context:
 * first its path, kind and mode, then a link's target or a file's content. The first entry that
 * cannot be digested ends the walk with -1. The caller's digest is written only in the final step,
 * so a failed walk leaves it as it was.
 */
#include "updater/fingerprint.h"

#include <errno.h>
#include <fcntl.h>
#include <fts.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tavro::updater {
namespace {

constexpr size_t kBufferSize = size_t{1} << 20;
// Twice Linux's PATH_MAX of 4096, because readlink cuts a target that does not fit without
// reporting an error.
constexpr size_t kLinkBufferSize = 8192;

// The process-wide read buffer, allocated once and page-aligned so the kernel
// copies into it as fast as it can.
unsigned char* fingerprint_buf() {
  // A failed allocation is remembered as null, which fingerprint() tests before it starts.
  static unsigned char* buf = static_cast<unsigned char*>(std::aligned_alloc(4096, kBufferSize));
  return buf;
}

// Without a fixed order, siblings would come as the file system lists them, and equal trees could
// get different digests.
int by_name(const FTSENT** a, const FTSENT** b) { return strcmp((*a)->fts_name, (*b)->fts_name); }

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  bool update(const void* data, size_t size) { return EVP_DigestUpdate(ctx, data, size) == 1; }
  // Shifting makes the bytes independent of the machine's byte order: 258 becomes 2, 1 and six
  // zeros.
  bool u64(uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    return update(bytes, sizeof bytes);
  }
  bool u32(uint32_t value) {
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    return update(bytes, sizeof bytes);
  }
};

struct FtsCloser {
  void operator()(FTS* fts) const { fts_close(fts); }
};

bool hash_link(DigestContext& digest, const FTSENT* entry) {
  char target[kLinkBufferSize];
  ssize_t size = readlink(entry->fts_accpath, target, sizeof target);
  if (size < 0) return false;
  return digest.u64(static_cast<uint64_t>(size)) && digest.update(target, static_cast<size_t>(size));
}

bool hash_file(DigestContext& digest, const FTSENT* entry) {
  // A second name could lie outside the tree and let the content be changed from there.
  if (entry->fts_statp->st_nlink != 1) return false;
  // O_NONBLOCK: were the file swapped for a named pipe after the walk looked
  // at it, the open must not wait for a writer.
  int fd = open(entry->fts_accpath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat opened;
  // Device and inode must match what the walk saw, so a file put in its place before the open is
  // refused.
  bool ok = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
            opened.st_dev == entry->fts_statp->st_dev && opened.st_ino == entry->fts_statp->st_ino;
  if (ok) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  unsigned char* buf = fingerprint_buf();
  uint64_t total = 0;
  while (ok) {
    ssize_t got = read(fd, buf, kBufferSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    ok = digest.update(buf, static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
  close(fd);
  // The length counts the bytes actually read, not st_size, so it fits the digested content even
  // if the file grew meanwhile.
  return ok && digest.u64(total);
}

}  // namespace

int fingerprint(const std::string& root, Digest& out) {
  if (fingerprint_buf() == nullptr) return -1;
  DigestContext digest;
  if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) return -1;

  char* roots[] = {const_cast<char*>(root.c_str()), nullptr};
  errno = 0;
  std::unique_ptr<FTS, FtsCloser> walk(fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, by_name));
  if (!walk) return -1;
  const size_t root_length = root.size();

  bool ok = true;
  for (;;) {
    // fts_read returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    FTSENT* entry = fts_read(walk.get());
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    char kind;
    switch (entry->fts_info) {
      // A folder's second visit, after its children; it was digested on the first.
      case FTS_DP: continue;
      case FTS_D: kind = 'd'; break;
      case FTS_F: kind = 'f'; break;
      case FTS_SL:
      case FTS_SLNONE: kind = 'l'; break;
      default: kind = 0; break;  // unreadable folder, cycle, no status, device, pipe, socket
    }
    // The length test keeps the subtraction below from wrapping.
    if (kind == 0 || entry->fts_pathlen < root_length) {
      ok = false;
      break;
    }
    // For root "/tmp/A.app" (10 characters), "/tmp/A.app/Contents" (19) leaves the 9 of
    // "/Contents", and the root itself leaves 0. Where the tree lies therefore does not affect the
    // digest.
    const size_t relative_length = entry->fts_pathlen - root_length;
    ok = digest.u64(relative_length) && digest.update(entry->fts_path + root_length, relative_length) &&
         digest.update(&kind, 1) && digest.u32(entry->fts_statp->st_mode & 0xFFFFu);
    if (ok && kind == 'l') ok = hash_link(digest, entry);
    if (ok && kind == 'f') ok = hash_file(digest, entry);
    if (!ok) break;
  }
  if (!ok) return -1;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(digest.ctx, out.data(), &size) != 1 || size != out.size()) return -1;
  return 0;
}

}  // namespace tavro::updater
