/*
 * Starts system tools as child processes and reduces each one's end to a small result. Both run
 * and capture go through start, which builds the argument list, the file actions and the signal
 * state before it calls posix_spawn; wait_for then reaps the child. capture puts a pipe between
 * those two steps and reads it to its end before it waits. A Runner holds only the tool root, so
 * one call leaves nothing behind for the next.
 */
#include "updater/runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

extern char** environ;

namespace tavro::updater {

const char* tool_system_path(Tool tool) {
  switch (tool) {
    case Tool::codesign: return "/usr/bin/codesign";
    case Tool::spctl: return "/usr/sbin/spctl";
    case Tool::hdiutil: return "/usr/bin/hdiutil";
    case Tool::ditto: return "/usr/bin/ditto";
    case Tool::open: return "/usr/bin/open";
    case Tool::lsregister:
      return "/System/Library/Frameworks/CoreServices.framework/Frameworks/"
             "LaunchServices.framework/Support/lsregister";
    case Tool::xattr: return "/usr/bin/xattr";
    case Tool::rm: return "/bin/rm";
    case Tool::touch: return "/usr/bin/touch";
  }
  // Reached only by a value outside the enumerators; path_of then yields the tool root alone.
  return "";
}

namespace {

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // True only once both objects are initialised, so the destructor never touches one that was not.
  // When the second init fails, the constructor destroys the first itself.
  bool ok = false;

  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ok = true;
  }
  ~SpawnSetup() {
    if (!ok) return;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Blocks until the child ends. A wait interrupted by a signal is tried again; any other error
// comes back as not_started with that errno.
RunResult wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {RunResult::How::not_started, errno};
  }
  if (WIFEXITED(status)) return {RunResult::How::exited, WEXITSTATUS(status)};
  return {RunResult::How::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

// "-x.app" becomes "./-x.app", the same file seen from the current folder, while "/tmp/-x.app" and
// an empty string come back as they are.
std::string path_argument(const std::string& path) {
  if (!path.empty() && path[0] == '-') return "./" + path;
  return path;
}

// No separator is added because each system path starts with a slash: root "/t" gives
// "/t/usr/bin/ditto".
std::string Runner::path_of(Tool tool) const { return tool_root_ + tool_system_path(tool); }

RunResult Runner::run(Tool tool, const std::vector<std::string>& args, Redirect redirect) const {
  pid_t pid = -1;
  if (const int rc = start(tool, args, redirect, -1, &pid); rc != 0) {
    return {RunResult::How::not_started, rc};
  }
  return wait_for(pid);
}

RunResult Runner::capture(Tool tool, const std::vector<std::string>& args, std::string* output,
                          size_t limit) const {
  output->clear();
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the tool; the copies dup2 makes on 1 and 2 lack the
  // flag and stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return {RunResult::How::not_started, errno};
  pid_t pid = -1;
  const int rc = start(tool, args, kInherit, fds[1], &pid);
  // Our copy of the write end must go, or the reads below never see the end.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {RunResult::How::not_started, rc};
  }
  std::array<char, 4096> chunk;
  for (;;) {
    ssize_t got = read(fds[0], chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // With limit 10, 8 bytes held and 5 read, room is 2 and two bytes are kept; after that room is
    // 0 and the loop only drains. The inner min keeps the subtraction from wrapping.
    size_t room = limit - std::min(limit, output->size());
    output->append(chunk.data(), std::min(room, static_cast<size_t>(got)));
  }
  close(fds[0]);
  return wait_for(pid);
}


int Runner::start(Tool tool, const std::vector<std::string>& args, Redirect redirect,
                  int capture_fd, pid_t* pid) const {
  *pid = -1;
  const std::string path = path_of(tool);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.ok) return ENOMEM;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && capture_fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions, capture_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, capture_fd, 2);
  } else if (rc == 0) {
    if (redirect.out == Sink::null)
      rc = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0 && redirect.err == Sink::null) {
      // File actions run in the order they were added, so descriptor 1 is already /dev/null when 2
      // becomes a copy of it.
      rc = redirect.out == Sink::null
               ? posix_spawn_file_actions_adddup2(&setup.actions, 1, 2)
               : posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  // The updater may ignore SIGPIPE; the tools start with every signal at its
  // default and none blocked.
  sigset_t defaults;
  sigset_t none;
  sigfillset(&defaults);
  // The action of SIGKILL and SIGSTOP cannot be changed, so neither belongs in the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  // Without these flags posix_spawn ignores the two signal sets stored above.
  if (rc == 0)
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return rc;

  // posix_spawn returns the error number instead of setting errno, and a failed call leaves the
  // pid unspecified.
  rc = posix_spawn(pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) *pid = -1;
  return rc;
}

}  // namespace tavro::updater
