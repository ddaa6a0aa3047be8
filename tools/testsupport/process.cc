/*
 * Starts child processes with posix_spawn, collects their output through pipes and reaps them
 * under a time limit. The run functions spawn a child and pass it to finish(), which reads both
 * pipes until they close, then waits for the exit and fills the Result. A test that wants to read
 * stdout itself calls spawn() and read_exactly() first and finish() last. A failed start travels
 * as a Child with pid -1.
 */
#include "tools/testsupport/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/testsupport/temp_dir.h"

extern char** environ;

namespace tavro::testsupport {

std::vector<std::string> child_environment(const Env& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TAVRO_", 6) != 0) env.emplace_back(*e);
  }
  for (const std::string& change : changes) {
    const size_t eq = change.find('=');
    // The "=" belongs to the compared prefix, so changing PATH leaves a variable such as PATHEXT
    // alone. Old entries are erased before the new one is added, which avoids duplicates; with a
    // repeated name the last change wins.
    const std::string name = change.substr(0, eq) + "=";
    std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

namespace {

// Reads what is available on `fd` into `out`; false at end of file.
bool drain(int fd, std::string* out) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    out->append(buffer, static_cast<size_t>(n));
    return true;
  }
  // An interrupted read counts as still open, so the caller polls again; other errors are treated
  // like end of file.
  return n < 0 && errno == EINTR;
}

// stdout as `stdout_mode` says, or, when `stdout_path` is given, that file opened
// for writing.
Child spawn_with(const std::string& program, const std::vector<std::string>& args,
                 const Env& env, Stdout stdout_mode, const std::string* stdout_path) {
  Child child;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the child. The copies made by dup2
  // below do not inherit the flag and stay open as its stdout and stderr.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_path != nullptr) {
    // Without O_CREAT the path must already exist; otherwise the spawn fails.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path->c_str(), O_WRONLY, 0);
  } else if (stdout_mode == Stdout::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    // The flag belongs to the pipe's write side, which the child's stdout shares.
    if (stdout_mode == Stdout::kNonBlockingPipe) fcntl(out_pipe[1], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent closes its write ends next, for otherwise its reads would never reach end of file,
  // even after the child has exited.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return child;
  }
  child.pid = pid;
  child.out_fd = out_pipe[0];
  if (stdout_path != nullptr || stdout_mode == Stdout::kClosed) {
    ::close(out_pipe[0]);
    child.out_fd = -1;
  }
  child.err_fd = err_pipe[0];
  return child;
}

}  // namespace

Child spawn(const std::string& program, const std::vector<std::string>& args,
            const Env& env, Stdout stdout_mode) {
  return spawn_with(program, args, env, stdout_mode, nullptr);
}

Result run_with_stdout(const std::string& program, const std::vector<std::string>& args,
                       const std::string& stdout_path, const Env& env, int timeout_seconds) {
  if (stdout_path.empty()) return run(program, args, env, timeout_seconds, Stdout::kClosed);
  Child child = spawn_with(program, args, env, Stdout::kPipe, &stdout_path);
  return finish(child, timeout_seconds);
}

// Loops because a pipe may deliver less than asked for. On false, *out keeps the bytes that did
// arrive; size 0 succeeds without reading.
bool read_exactly(int fd, size_t size, std::string* out) {
  out->clear();
  while (out->size() < size) {
    char buffer[65536];
    const size_t want = std::min(sizeof buffer, size - out->size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Reads both pipes together, since a child blocked on a full stderr pipe would never finish its
// stdout. A child that was not started gives the default Result with status -1.
Result finish(Child& child, int timeout_seconds) {
  Result result;
  if (child.pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool out_open = child.out_fd >= 0;
  bool err_open = child.err_fd >= 0;
  while (out_open || err_open) {
    // poll ignores negative descriptors, so a stream that has closed drops out while the other is
    // still read.
    pollfd fds[2] = {{out_open ? child.out_fd : -1, POLLIN, 0},
                     {err_open ? child.err_fd : -1, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(child.pid, SIGKILL);
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    // After an interruption revents are still 0, so nothing is read and the loop computes the
    // remaining time afresh.
    if (n < 0 && errno != EINTR) break;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      out_open = drain(child.out_fd, &result.out);
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      err_open = drain(child.err_fd, &result.err);
    }
  }
  // Output closed: the child is ending, but give it the rest of the time limit.
  int wstatus = 0;
  struct rusage usage = {};
  while (true) {
    // Polled every 2 ms because wait4 has no time limit of its own; it also returns the resource
    // usage of just this child. A child killed in the loop above is reaped here too.
    const pid_t r = wait4(child.pid, &wstatus, WNOHANG, &usage);
    if (r == child.pid) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(child.pid, SIGKILL);
      // Can block without a limit because SIGKILL cannot be caught or ignored.
      wait4(child.pid, &wstatus, 0, &usage);
      break;
    }
    usleep(2000);
  }
  result.peak_kib = usage.ru_maxrss;
  // A child ended by SIGKILL (9) reports 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (child.out_fd >= 0) ::close(child.out_fd);
  if (child.err_fd >= 0) ::close(child.err_fd);
  // Forgets the pid and the closed descriptors, so a second finish() returns at once instead of
  // touching reused numbers.
  child = Child{};
  return result;
}

Result run(const std::string& program, const std::vector<std::string>& args, const Env& env,
           int timeout_seconds, Stdout stdout_mode) {
  Child child = spawn(program, args, env, stdout_mode);
  return finish(child, timeout_seconds);
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void copy_file(const std::string& from, const std::string& to, bool executable) {
  write_text(to, read_file(from));
  ::chmod(to.c_str(), executable ? 0755 : 0644);
}

void make_dirs(const std::string& path) {
  // Creates each parent in turn: "/a/b" makes "/a", then the whole path once no slash is left. The
  // search starts at 1 to skip a leading slash; results are ignored, so existing folders do no
  // harm.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

std::vector<std::string> trace_lines(const std::string& trace_path, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(trace_path));
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 can only match at the start of the line.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace tavro::testsupport
