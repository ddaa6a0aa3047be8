/*
 * Checks the tree fingerprint against byte streams put together without it. Stream lays down the
 * entries, sha256 digests them with OpenSSL, and digest_of runs the real fingerprint on a tree
 * built in a scratch folder; the two digests have to agree. Other tests compare digests before and
 * after a change to one tree, or expect -1 for a tree that must be refused. Where a stream names a
 * fixed mode, the test sets it with chmod first, because the umask would otherwise decide part of
 * the hashed value.
 */
#include "updater/fingerprint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>

#include "updater/tests/support.h"

namespace tavro::updater::test {
namespace {

namespace fs = std::filesystem;

// EVP_Digest writes 32 bytes for SHA-256, so Digest has to have room for them all.
Digest sha256(const std::string& bytes) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// The byte stream as the fingerprint defines it, built by hand.
struct Stream {
  std::string bytes;
  // Appends eight bytes, lowest first: 3 becomes 03 followed by seven zero bytes.
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(v >> (8 * i));
  }
  // The same order in four bytes: mode 040755 is 0x41ed and becomes ed 41 00 00.
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
  }
  // The path's length comes first, so an entry for "/a" takes 8 + 2 + 1 + 4 = 15 bytes and the
  // root, whose path is empty, 13. The caller adds what follows: nothing for a folder, length and
  // then target for a link, content and then length for a file.
  void entry(const std::string& relative, char kind, uint32_t mode) {
    u64(relative.size());
    bytes += relative;
    bytes += kind;
    u32(mode);
  }
};

// EXPECT reports a failure with the path but lets the test carry on.
Digest digest_of(const std::string& root) {
  Digest digest{};
  EXPECT_EQ(fingerprint(root, digest), 0) << root;
  return digest;
}

TEST(Fingerprint, DigestsTheThirtyNineByteExampleTree) {
  Scratch scratch;
  const std::string root = scratch / "tree";
  fs::create_directory(root);
  chmod(root.c_str(), 0755);
  write_file(root + "/a", "abc");
  chmod((root + "/a").c_str(), 0644);

  // Spelled out instead of built with Stream, so a mistake in Stream's byte order cannot hide
  // here.
  const unsigned char expected_bytes[] = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0xed, 0x41, 0x00, 0x00,
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2f, 0x61, 0x66, 0xa4, 0x81,
      0x00, 0x00, 0x61, 0x62, 0x63, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(sizeof expected_bytes, 39u);
  const std::string stream(reinterpret_cast<const char*>(expected_bytes), sizeof expected_bytes);
  EXPECT_EQ(digest_of(root), sha256(stream));
}

TEST(Fingerprint, HashesLinksDanglingOrNotAndOrdersSiblingsByBytes) {
  Scratch scratch;
  const std::string root = scratch / "tree";
  fs::create_directory(root);
  chmod(root.c_str(), 0755);
  fs::create_directory(root + "/B");
  chmod((root + "/B").c_str(), 0700);
  write_file(root + "/a", "");
  chmod((root + "/a").c_str(), 0600);
  ASSERT_EQ(symlink("nowhere/at all", (root + "/B/link").c_str()), 0);

  struct stat link_st;
  ASSERT_EQ(lstat((root + "/B/link").c_str(), &link_st), 0);
  // A folder is followed at once by what it holds, so "/B/link" comes before "/a".
  Stream s;
  s.entry("", 'd', 040755);
  s.entry("/B", 'd', 040700);  // "B" sorts before "a" in byte order
  // The permission bits of a link are the system's choice, so the mode is read with lstat instead
  // of being fixed here.
  s.entry("/B/link", 'l', link_st.st_mode & 0xFFFF);
  // The target text has 14 bytes. Nothing exists under that name, so only the text itself can be
  // hashed.
  s.u64(14);
  s.bytes += "nowhere/at all";
  s.entry("/a", 'f', 0100600);
  s.u64(0);
  EXPECT_EQ(digest_of(root), sha256(s.bytes));
}

TEST(Fingerprint, ALinkGivenAsTheRootIsNotFollowed) {
  Scratch scratch;
  fs::create_directory(scratch / "real");
  write_file(scratch / "real/a", "abc");
  ASSERT_EQ(symlink("real", (scratch / "root").c_str()), 0);
  struct stat st;
  ASSERT_EQ(lstat((scratch / "root").c_str(), &st), 0);
  Stream s;
  // Had the link been followed, the root would be a 'd' entry with "/a" below it.
  s.entry("", 'l', st.st_mode & 0xFFFF);
  s.u64(4);
  s.bytes += "real";
  EXPECT_EQ(digest_of(scratch / "root"), sha256(s.bytes));
}

// A small bundle-like tree that each change below starts from.
void make_tree(const std::string& root) {
  write_file(root + "/Contents/Info.plist", "<plist/>");
  write_file(root + "/Contents/MacOS/App", "binary");
  chmod((root + "/Contents/MacOS/App").c_str(), 0755);
  // A failed ASSERT returns from this function only, and the calling test goes on.
  ASSERT_EQ(symlink("MacOS/App", (root + "/Contents/current").c_str()), 0);
}

TEST(Fingerprint, EveryChangeOfTheTreeChangesTheDigestButATimestampDoesNot) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool changes_digest;
  };
  const Case cases[] = {
      {"a file renamed",
       [](const std::string& r) { fs::rename(r + "/Contents/Info.plist", r + "/Contents/Info.plisT"); },
       true},
      {"one permission bit",
       [](const std::string& r) { chmod((r + "/Contents/MacOS/App").c_str(), 0754); }, true},
      {"a link retargeted",
       [](const std::string& r) {
         // The link has to go first because create_symlink does not replace one; remove deletes
         // the link itself and leaves MacOS/App alone.
         fs::remove(r + "/Contents/current");
         fs::create_symlink("MacOS/Ap", r + "/Contents/current");
       },
       true},
      {"one byte appended",
       [](const std::string& r) {
         // Adding a char to a std::string keeps the zero byte, so the file grows from 8 to 9
         // bytes.
         write_file(r + "/Contents/Info.plist", std::string("<plist/>") + '\0');
       },
       true},
      {"an empty folder added",
       [](const std::string& r) { fs::create_directory(r + "/Contents/Empty"); }, true},
      {"a file's content moved to another file",
       [](const std::string& r) {
         // The "b" of "binary" moves to the end of the other file. Joined together the contents
         // are unchanged, so only a stream that marks where each file ends can tell the
         // difference.
         write_file(r + "/Contents/Info.plist", "<plist/>b");
         write_file(r + "/Contents/MacOS/App", "inary");
       },
       true},
      {"a modification time",
       [](const std::string& r) {
         fs::last_write_time(r + "/Contents/Info.plist",
                             fs::last_write_time(r + "/Contents/Info.plist") - std::chrono::hours(5));
         fs::last_write_time(r + "/Contents", fs::file_time_type::clock::now() - std::chrono::hours(1));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new tree, so no change builds on the one before.
    Scratch scratch;
    const std::string root = scratch / "App.app";
    make_tree(root);
    const Digest before = digest_of(root);
    c.change(root);
    const Digest after = digest_of(root);
    if (c.changes_digest)
      EXPECT_NE(before, after);
    else
      EXPECT_EQ(before, after);
  }
}

TEST(Fingerprint, RefusesHardLinksPipesAndSockets) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> plant;
  };
  const Case cases[] = {
      {"a hard-linked file",
       [](const std::string& r) {
         // The second name lies beside the tree, so a walk meets the file only once and only its
         // link count can show the other name.
         return link((r + "/Contents/Info.plist").c_str(), (r + "/../elsewhere").c_str()) == 0;
       }},
      {"a named pipe",
       [](const std::string& r) { return mkfifo((r + "/Contents/pipe").c_str(), 0644) == 0; }},
      {"a socket", [](const std::string& r) { return make_socket(r + "/Contents", "sock"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    const std::string root = scratch / "App.app";
    make_tree(root);
    ASSERT_TRUE(c.plant(root));
    Digest digest{};
    EXPECT_EQ(fingerprint(root, digest), -1);
  }
}

TEST(Fingerprint, FailsOnAMissingRoot) {
  Scratch scratch;
  Digest digest{};
  // A missing root is an error, not an empty tree with a digest of its own.
  EXPECT_EQ(fingerprint(scratch / "missing", digest), -1);
}

TEST(Fingerprint, StreamsFilesLargerThanTheBuffer) {
  Scratch scratch;
  const std::string root = scratch / "tree";
  fs::create_directory(root);
  chmod(root.c_str(), 0755);
  // 3145745 bytes, an odd number, so the file cannot end on the edge of a block whose size is a
  // larger power of two.
  std::string content(3 * (1 << 20) + 17, '\0');
  // The second term grows by one every 4096 bytes, so neighbouring blocks of that size differ and
  // swapping them would show in the digest.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 12));
  write_file(root + "/big", content);
  chmod((root + "/big").c_str(), 0644);
  Stream s;
  s.entry("", 'd', 040755);
  s.entry("/big", 'f', 0100644);
  s.bytes += content;
  s.u64(content.size());
  EXPECT_EQ(digest_of(root), sha256(s.bytes));
}

}  // namespace
}  // namespace tavro::updater::test
