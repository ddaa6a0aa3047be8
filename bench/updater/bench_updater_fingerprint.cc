// Throughput of the bundle fingerprint against `openssl dgst -sha256` over the
// same bytes in one file, both from the page cache. Goal: the fingerprint
// reaches at least 0.9 of openssl's throughput.
//
// Also what a private copy of the bundle would cost beside the fingerprint
// (`cp -a`, as the copying tool would do it, then `sync` to have the bytes
// written): the price of checking and installing a copy no other process
// holds open. No goal; printed as a ratio to the fingerprint.
//
//   bench_updater_fingerprint [folder]   (default: $TMPDIR or /tmp)
//
// Builds a tree of 10,000 files, 1.03 GiB in all, in 100 folders, and one file
// holding the same bytes; reads each once to warm the cache; then times the
// fingerprint and openssl, best of three each. Everything it made is removed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/fingerprint.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr size_t kFileSize = 108 * 1024;
constexpr int kRepeats = 3;

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

void read_through(const std::string& path, std::vector<char>& buffer) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `args` (found on PATH) with its output to /dev/null; true on status 0.
bool run_quietly(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "";
  if (base.empty()) base = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  std::string work = base + "/tavro-fingerprint-bench.XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string tree = work + "/Tavro.app";
  const std::string joined = work + "/joined";

  std::vector<char> content(kFileSize);
  uint32_t state = 12345;
  int joined_fd = open(joined.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = joined_fd >= 0;
  for (int folder = 0; ok && folder < kFolders; ++folder) {
    const std::string dir = tree + "/Contents/Resources/d" + std::to_string(folder);
    fs::create_directories(dir);
    for (int file = 0; ok && file < kFilesPerFolder; ++file) {
      for (char& byte : content) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
      }
      int fd = open((dir + "/f" + std::to_string(file)).c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ok = fd >= 0 && write_all(fd, content.data(), content.size()) &&
           write_all(joined_fd, content.data(), content.size());
      if (fd >= 0) close(fd);
    }
  }
  if (joined_fd >= 0) close(joined_fd);
  const double bytes = static_cast<double>(kFolders) * kFilesPerFolder * kFileSize;
  const double mib = bytes / (1024.0 * 1024.0);

  int status = 1;
  tavro::updater::Digest digest{};
  if (!ok) {
    std::fprintf(stderr, "could not build the tree in %s\n", work.c_str());
  } else if (tavro::updater::fingerprint(tree, digest) != 0) {  // also warms the tree
    std::fprintf(stderr, "fingerprint failed\n");
  } else {
    std::vector<char> buffer(1 << 20);
    read_through(joined, buffer);
    double best_fingerprint = 1e9;
    double best_openssl = 1e9;
    bool openssl_ok = true;
    for (int round = 0; round < kRepeats; ++round) {
      auto start = Clock::now();
      tavro::updater::fingerprint(tree, digest);
      best_fingerprint = std::min(best_fingerprint, seconds_since(start));
      start = Clock::now();
      openssl_ok = run_quietly({"openssl", "dgst", "-sha256", joined}) && openssl_ok;
      best_openssl = std::min(best_openssl, seconds_since(start));
    }
    if (!openssl_ok) {
      std::fprintf(stderr, "openssl dgst failed\n");
    } else {
      const double fingerprint_rate = mib / best_fingerprint;
      const double openssl_rate = mib / best_openssl;
      const double ratio = fingerprint_rate / openssl_rate;
      std::printf("tree: %d files, %.0f MiB, warm page cache, best of %d\n",
                  kFolders * kFilesPerFolder, mib, kRepeats);
      std::printf("fingerprint            %8.1f MiB/s  (%.3f s)\n", fingerprint_rate, best_fingerprint);
      std::printf("openssl dgst -sha256   %8.1f MiB/s  (%.3f s, one file)\n", openssl_rate, best_openssl);
      std::printf("ratio fingerprint/openssl: %.2f (goal >= 0.90) %s\n", ratio,
                  ratio >= 0.9 ? "OK" : "BELOW GOAL");
      status = 0;

      const std::string copy = work + "/copy.app";
      double best_copy = 1e9;
      double best_sync = 1e9;
      for (int round = 0; round < kRepeats && status == 0; ++round) {
        run_quietly({"sync"});
        auto start = Clock::now();
        if (!run_quietly({"cp", "-a", tree, copy})) status = 1;
        best_copy = std::min(best_copy, seconds_since(start));
        start = Clock::now();
        run_quietly({"sync"});
        best_sync = std::min(best_sync, seconds_since(start));
        std::error_code error;
        fs::remove_all(copy, error);
      }
      if (status != 0) {
        std::fprintf(stderr, "cp -a failed\n");
      } else {
        std::printf("private copy (cp -a)   %8.3f s, then sync %.3f s\n", best_copy, best_sync);
        std::printf("ratio private copy/fingerprint: %.2f (with sync %.2f)\n",
                    best_copy / best_fingerprint, (best_copy + best_sync) / best_fingerprint);
      }
    }
  }
  std::error_code error;
  fs::remove_all(work, error);
  return status;
}
