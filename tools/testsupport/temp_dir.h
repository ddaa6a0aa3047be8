// Scratch folders and file reading for tests and benchmarks.
#ifndef TOOLS_TESTSUPPORT_TEMP_DIR_H_
#define TOOLS_TESTSUPPORT_TEMP_DIR_H_

#include <cstdio>
#include <string>

namespace tavro::testsupport {

// A fresh folder named <prefix>-XXXXXX under `parent` (made when missing) or,
// by default, under $TMPDIR (or /tmp); removed with everything in it by the
// destructor. path() is empty when it could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tavro-test", const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string read_file(const std::string& path);

// Everything written to `file` so far (a tmpfile standing in for a stream),
// read from its start.
std::string read_all(FILE* file);

}  // namespace tavro::testsupport

#endif  // TOOLS_TESTSUPPORT_TEMP_DIR_H_
