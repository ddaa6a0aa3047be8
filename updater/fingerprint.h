// The fingerprint of a bundle: a SHA-256 digest over its whole directory tree,
// so that any change of a name, a kind, a mode, a link target or a file's bytes,
// and any entry added or removed, changes it. Modification times do not count.
//
// The digested byte stream, for every entry in walk order (pre-order, siblings
// by byte order of their names), all integers little-endian:
//   u64 path length, relative path (root path's characters removed from the
//   front), u8 kind ('d', 'f' or 'l'), u32 mode word as the entry itself has it;
//   links: u64 target length and the target text;
//   regular files: the content, then its u64 length.
// Not thread-safe: file contents pass through one process-wide 1 MiB buffer.
#pragma once

#include <array>
#include <string>

namespace tavro::updater {

using Digest = std::array<unsigned char, 32>;

// Computes the fingerprint of the tree at `root` (not following any link, the
// root included) into `digest`. Returns 0, or -1 when the tree cannot be
// fingerprinted: anything other than a directory, a regular file or a symbolic
// link; a regular file with more than one hard link; any error while walking,
// reading a link, opening or reading a file.
int fingerprint(const std::string& root, Digest& digest);

}  // namespace tavro::updater
