/*
 * Makes uniquely named scratch folders, deletes them again with their contents, and reads files or
 * streams whole. path_ is set only after mkdtemp succeeds, so the destructor has nothing to remove
 * otherwise.
 */
#include "tools/testsupport/temp_dir.h"

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavro::testsupport {
namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

}  // namespace

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmpdir = getenv("TMPDIR");
    base = tmpdir && *tmpdir ? tmpdir : "/tmp";
  } else {
    std::error_code error;
    std::filesystem::create_directories(base, error);
  }
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits contents before their folder, which must be empty to be removed; FTW_PHYS
  // removes symbolic links themselves without following them.
  if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::string read_all(FILE* file) {
  // Pushes buffered writes out before the position moves back to the start.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

}  // namespace tavro::testsupport
