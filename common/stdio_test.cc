// The standard-stream guard, the writer every tool streams through, and the
// pipe widening, against real pipes and descriptors.
#include "common/stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tools/testsupport/temp_dir.h"

namespace {

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

// A pipe whose write end is blocking or not, with a small buffer so that the
// writer meets a full pipe again and again.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  explicit Pipe(bool nonblocking) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd = fds[0];
    write_fd = fds[1];
    fcntl(write_fd, F_SETPIPE_SZ, 4096);
    // Only the writer's side: the reader below reads blocking.
    if (nonblocking) fcntl(write_fd, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
  }
};

// Reads up to `limit` bytes in small pieces, pausing now and then, and then
// closes its end: a slow reader, or one that leaves early.
std::thread slow_reader(int* fd, size_t limit, std::string* received) {
  return std::thread([fd, limit, received] {
    char buffer[1000];
    size_t reads = 0;
    while (received->size() < limit) {
      const ssize_t got = read(*fd, buffer, std::min(sizeof buffer, limit - received->size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      received->append(buffer, static_cast<size_t>(got));
      if (++reads % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(*fd);
    *fd = -1;
  });
}

TEST(WriteAll, EveryByteReachesASlowReaderInOrder) {
  const std::string data = pattern((1 << 20) + 17);
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking pipe" : "blocking pipe");
    Pipe pipe(nonblocking);
    ASSERT_GE(pipe.write_fd, 0);
    std::string received;
    std::thread reader = slow_reader(&pipe.read_fd, SIZE_MAX, &received);
    EXPECT_TRUE(tavro::write_all(pipe.write_fd, data.data(), data.size()));
    close(pipe.write_fd);
    pipe.write_fd = -1;
    reader.join();
    ASSERT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
  }
}

TEST(WriteAll, AReaderThatLeavesIsAFailedWriteNotAHang) {
  std::signal(SIGPIPE, SIG_IGN);  // as every tool does: a gone reader is EPIPE
  const std::string data = pattern(1 << 20);
  struct Case {
    bool nonblocking;
    size_t read_before_leaving;
  };
  const Case cases[] = {{false, 0}, {true, 0}, {false, 100000}, {true, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nonblocking ? "non-blocking" : "blocking") + ", reader leaves after " +
                 std::to_string(c.read_before_leaving) + " bytes");
    Pipe pipe(c.nonblocking);
    ASSERT_GE(pipe.write_fd, 0);
    std::string received;
    std::thread reader = slow_reader(&pipe.read_fd, c.read_before_leaving, &received);
    EXPECT_FALSE(tavro::write_all(pipe.write_fd, data.data(), data.size()));
    reader.join();
    EXPECT_TRUE(received == data.substr(0, c.read_before_leaving));
  }
}

TEST(WriteAll, ADescriptorThatTakesNoWritesFails) {
  const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  EXPECT_FALSE(tavro::write_all(read_only, "x", 1));
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(tavro::write_all(-1, "x", 1));
  close(read_only);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full >= 0) {
    EXPECT_FALSE(tavro::write_all(full, "x", 1));
    close(full);
  }
}

// Identity of what a descriptor refers to.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// In a child process: closes the standard descriptors flagged in `closed`,
// runs the guard, opens a file for writing, and checks each descriptor.
// Returns the child's exit status: 0 when all held, else a code naming the
// first check that failed (see below).
int guard_in_child(const bool (&closed)[3], const std::string& file) {
  const pid_t pid = fork();
  if (pid == 0) {
    Identity before[3];
    for (int fd = 0; fd < 3; ++fd) {
      before[fd] = identity(fd);
      if (closed[fd]) close(fd);
    }
    tavro::ensure_std_streams();
    const int opened = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (opened <= 2) _exit(10 + opened);  // a later open took a standard descriptor
    for (int fd = 0; fd < 3; ++fd) {
      if (!closed[fd]) {
        if (!(identity(fd) == before[fd])) _exit(20 + fd);  // an open one was replaced
        continue;
      }
      if (fcntl(fd, F_GETFD) == -1) _exit(30 + fd);  // still closed
      char byte;
      if (read(fd, &byte, 1) != 0) _exit(40 + fd);  // reading is not end of file
      errno = 0;
      if (write(fd, "x", 1) != -1 || errno != EBADF) _exit(50 + fd);  // a write got through
    }
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(EnsureStdStreams, ClosedOnesReadAsEmptyRefuseWritesAndAreNotTakenByLaterOpens) {
  const tavro::testsupport::TempDir dir("stdio");
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir / "later";
  for (int mask = 0; mask < 8; ++mask) {
    const bool closed[3] = {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
    SCOPED_TRACE("closed: " + std::string(closed[0] ? "0 " : "") + (closed[1] ? "1 " : "") +
                 (closed[2] ? "2" : ""));
    EXPECT_EQ(guard_in_child(closed, file), 0);
    EXPECT_EQ(tavro::testsupport::read_file(file), "");  // nothing written into the later file
  }
}

TEST(WidenPipe, GrowsAPipeAsFarAsTheKernelGrantsAndLeavesOtherFilesAlone) {
  // What this process may have: the kernel's ceiling for it, asked directly.
  int probe[2];
  ASSERT_EQ(pipe2(probe, O_CLOEXEC), 0);
  const int granted = fcntl(probe[1], F_SETPIPE_SZ, 1 << 20);
  close(probe[0]);
  close(probe[1]);
  if (granted < 0) GTEST_SKIP() << "this process may not grow a pipe to 1 MiB";
  for (const int start : {4096, 65536}) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, start), 0);
    tavro::widen_pipe(fds[1]);
    EXPECT_EQ(fcntl(fds[1], F_GETPIPE_SZ), granted) << "from " << start;
    tavro::widen_pipe(fds[1]);  // once grown, left as it is
    EXPECT_EQ(fcntl(fds[0], F_GETPIPE_SZ), granted);
    close(fds[0]);
    close(fds[1]);
  }
  const tavro::testsupport::TempDir dir("stdio");
  const int file = open((dir / "plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  tavro::widen_pipe(file);
  EXPECT_TRUE(tavro::write_all(file, "ok", 2));
  close(file);
  EXPECT_EQ(tavro::testsupport::read_file(dir / "plain"), "ok");
  tavro::widen_pipe(-1);
}

}  // namespace
