/*
 * Builds the files, folders and sockets the updater's tests start from, runs programs as child
 * processes and turns what they leave behind into values a test can compare. The scratch folder is
 * the meeting point: prepare_environment names it in environment variables that children inherit,
 * and read_calls and the two run functions read logs and output back from it. Both run functions
 * go through spawn_with_output and then wait_exit, so output is read after the process under test
 * has ended. The variables stay set in the test process after a run.
 */
#include "updater/tests/support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace tavro::updater::test {

namespace fs = std::filesystem;

// An empty path is taken to mean that no folder was made. ADD_FAILURE is used because the ASSERT
// macros cannot stand in a constructor.
Scratch::Scratch() : TempDir("t", UPDATER_SCRATCH) {
  if (path().empty()) ADD_FAILURE() << "mkdtemp failed";
}

void Scratch::arrange(const std::string& name) const { write_file(*this / name, ""); }

void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

ino_t inode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string marker_path(const Scratch& scratch) {
  return scratch / ("tavro-update-in-progress-" + std::to_string(getuid()));
}

// lstat looks at the link itself, so a dangling link still exists here, whereas inode reports 0
// for it.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string case_path(const Scratch& scratch, const std::string& target,
                      const std::string& spelled) {
  if (!spelled.empty() && spelled[0] == '@') return target + spelled.substr(1);
  return scratch / spelled;
}

void make_bundle(const std::string& path, const std::string& version, const std::string& team) {
  write_file(path + "/Contents/Info.plist", "<plist>" + version + "</plist>\n");
  write_file(path + "/Contents/MacOS/App", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(path + "/Contents/MacOS/App", fs::perms(0755));
  write_file(path + "/Contents/Resources/version", version);
  write_file(path + "/Contents/standin-team", team + "\n");
}

std::string bundle_version(const std::string& path) {
  return read_file(path + "/Contents/Resources/version");
}

bool make_socket(const std::string& dir, const std::string& name) {
  // A socket address holds about a hundred bytes of path, so the bind is done from inside `dir`
  // with the bare name. This descriptor is the way back; the working directory belongs to the
  // whole process, so no other thread may rely on it meanwhile.
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || chdir(dir.c_str()) != 0) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path, sizeof address.sun_path - 1);
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  // fchdir stands first so that it runs even when the bind failed; the other order would leave the
  // test in `dir`. Closing the socket above does not remove its file.
  ok = fchdir(here) == 0 && ok;
  close(here);
  return ok;
}

// Each record is a "call" line with descriptors and start time, a line with the argument count,
// then the arguments as length, colon, bytes and one separator. For example "call nnn 5", "2",
// "7:/bin/rm", "3:-rf" gives argv {"/bin/rm", "-rf"}. The lengths let an argument hold newlines or
// colons.
std::vector<Call> read_calls(const Scratch& scratch) {
  const std::string text = read_file(scratch / "calls.log");
  std::vector<Call> calls;
  size_t at = 0;
  auto take_line = [&](std::string* line) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    *line = text.substr(at, end - at);
    at = end + 1;
    return true;
  };
  std::string line;
  while (take_line(&line)) {
    Call call;
    if (line.compare(0, 5, "call ") != 0) {
      ADD_FAILURE() << "bad call log";
      break;
    }
    const size_t space = line.find(' ', 5);
    // Without a second space, `space` is npos, and npos - 5 is still longer than the line, so the
    // rest of it is taken and `start` stays zero.
    call.fds = line.substr(5, space - 5);
    if (space != std::string::npos)
      call.start = std::chrono::nanoseconds(std::stoll(line.substr(space + 1)));
    if (!take_line(&line)) break;
    const size_t count = std::stoul(line);
    for (size_t i = 0; i < count; ++i) {
      size_t colon = text.find(':', at);
      size_t length = std::stoul(text.substr(at, colon - at));
      call.argv.push_back(text.substr(colon + 1, length));
      at = colon + 1 + length + 1;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// Log order is kept, so a test can index the matches. tool() reads argv[0], so each call must have
// at least one argument.
std::vector<Call> calls_of(const std::vector<Call>& calls, const std::string& tool) {
  std::vector<Call> matching;
  for (const Call& call : calls)
    if (call.tool() == tool) matching.push_back(call);
  return matching;
}

Settings test_settings(const Scratch& scratch) {
  Settings settings;
  settings.tool_root = UPDATER_TEST_TOOL_ROOT;
  settings.team_id = UPDATER_TEAM_ID;
  settings.tmp_dir = scratch.path();
  // Keep this divisor equal to the one prepare_environment sets, so that in-process tests and
  // spawned updaters wait alike; 500 ms becomes 10 ms.
  settings.poll_interval /= 50;
  settings.settle /= 50;
  settings.relaunch_pause /= 50;
  return settings;
}

void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Without WUNTRACED, a child that did not exit was killed by a signal; SIGKILL, 9, gives 137.
  return 128 + WTERMSIG(status);
}

pid_t dead_pid() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
  wait_exit(pid);
  return pid;
}

void prepare_environment(const Scratch& scratch) {
  setenv("TAVRO_STANDIN_DIR", scratch.path().c_str(), 1);
  setenv("TAVRO_UPDATER_TEST_TMPDIR", scratch.path().c_str(), 1);
  setenv("TAVRO_UPDATER_TEST_TIME_DIVISOR", "50", 1);
  // A crash point set by an earlier test must not reach this run. Both run functions call
  // prepare_environment, so one set in this process beforehand is cleared too.
  unsetenv("TAVRO_UPDATER_TEST_CRASH_AT");
}

namespace {

pid_t spawn_with_output(const std::vector<std::string>& args, const std::string& out,
                        const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out.empty()) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> raw;
  for (const std::string& arg : args) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

HostRun run_with_host(const Scratch& scratch, const HostOptions& options,
                      const std::vector<std::string>& args) {
  become_subreaper();
  prepare_environment(scratch);
  // Must follow prepare_environment, which has just set this variable to the scratch folder.
  if (!options.tmp_dir.empty()) setenv("TAVRO_UPDATER_TEST_TMPDIR", options.tmp_dir.c_str(), 1);
  const std::string pid_file = scratch / "updater.pid";
  const std::string transcript = scratch / "transcript";
  const std::string marker_seen = scratch / "marker-seen";
  fs::remove(pid_file);
  fs::remove(transcript);
  fs::remove(marker_seen);
  std::vector<std::string> argv = {UPDATER_FAKEHOST, "--pid-file", pid_file,
                                   "--transcript", transcript,
                                   "--stay", std::to_string(options.stay_ms)};
  if (options.intent) argv.insert(argv.end(), {"--intent", *options.intent});
  if (!options.modify.empty()) argv.insert(argv.end(), {"--modify", options.modify});
  if (options.withdraw) argv.push_back("--withdraw");
  if (options.until_eof) argv.push_back("--until-eof");
  if (options.watch_marker)
    argv.insert(argv.end(), {"--marker", marker_path(scratch), "--marker-seen", marker_seen});
  argv.push_back("--");
  argv.push_back(UPDATER_TEST_PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());

  HostRun run;
  pid_t host = spawn_with_output(argv, "/dev/null", scratch / "stderr");
  EXPECT_GT(host, 0);
  // The host goes first: the updater is its child until it exits, and only then does the subreaper
  // setting pass the updater to this process for wait_exit.
  EXPECT_EQ(wait_exit(host), 0) << "the stand-in host failed";
  const std::string updater = read_file(pid_file);
  EXPECT_FALSE(updater.empty());
  if (!updater.empty()) {
    run.updater_pid = static_cast<pid_t>(std::stol(updater));
    run.status = wait_exit(run.updater_pid);
  }
  run.transcript = read_file(transcript);
  run.err = read_file(scratch / "stderr");
  run.marker_seen = read_file(marker_seen);
  return run;
}

DirectRun run_program(const Scratch& scratch, const std::string& program,
                      const std::vector<std::string>& args, bool no_stdout) {
  prepare_environment(scratch);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  DirectRun run;
  pid_t pid = spawn_with_output(argv, no_stdout ? "" : scratch / "stdout", scratch / "stderr");
  EXPECT_GT(pid, 0);
  run.status = wait_exit(pid);
  run.out = read_file(scratch / "stdout");
  run.err = read_file(scratch / "stderr");
  return run;
}

}  // namespace tavro::updater::test
