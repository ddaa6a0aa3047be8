/*
 * Checks the stop file by its content, its mode and what is left beside it, each test in a
 * temporary folder of its own.
 */
#include "shield/stop_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shield/testing/x_session.h"

namespace tavro::shield {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(StopFile, WritesExactlyStop) {
  TempDir dir;
  const std::string path = dir / "stop";
  ASSERT_TRUE(writeStopFile(path));
  EXPECT_EQ(read_file(path), "stop");
}

TEST(StopFile, ReplacesAnExistingFile) {
  TempDir dir;
  const std::string path = dir / "stop";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Longer than the new content, so a write that neither replaced nor truncated the file would
  // leave a tail behind.
  fputs("an older and much longer content\n", f);
  fclose(f);
  ASSERT_TRUE(writeStopFile(path));
  EXPECT_EQ(read_file(path), "stop");
}

TEST(StopFile, DefaultPermissionsAndNoLeftovers) {
  TempDir dir;
  const std::string path = dir / "stop";
  // Fixed here because the expected mode depends on it: 0666 under umask 022 gives 0644.
  const mode_t old = umask(022);
  ASSERT_TRUE(writeStopFile(path));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the stop file is left in the folder, whatever a temporary was named.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"stop"});
}

TEST(StopFile, MissingFolderFailsQuietly) {
  TempDir dir;
  // With the parent missing, neither the temporary file nor the direct write can be opened.
  EXPECT_FALSE(writeStopFile(dir / "no/such/folder/stop"));
  EXPECT_FALSE(writeStopFile(""));
}

}  // namespace
}  // namespace tavro::shield
