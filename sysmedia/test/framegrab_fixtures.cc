#include "sysmedia/test/framegrab_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

extern char** environ;

namespace framegrab_test {

namespace {

void drain(int fd, std::string* into) {
  char buffer[65536];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) into->append(buffer, static_cast<size_t>(got));
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, bool close_output) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0) return result;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (close_output) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (spawned != 0) {
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  bool out_open = out_pipe[0] >= 0;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) break;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      size_t before = result.out.size();
      drain(out_pipe[0], &result.out);
      if (result.out.size() == before) out_open = false;
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      size_t before = result.err.size();
      drain(err_pipe[0], &result.err);
      if (result.err.size() == before) err_open = false;
    }
  }
  if (out_pipe[0] >= 0) close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result = run_program(argv);
  return result.status == 0;
}

std::string numbered_filter() {
  return "geq=lum='if(lt(Y,H/2),if(mod(floor(N/pow(2,11-floor(X*12/W))),2),235,16),128)'"
         ":cb=128:cr=128";
}

int read_frame_number(const uint8_t* rgb, int width, int height) {
  int number = 0;
  const int y = height / 4;
  for (int bit = 0; bit < 12; ++bit) {
    int x = static_cast<int>((bit + 0.5) * width / 12);
    const uint8_t* pixel = rgb + (static_cast<size_t>(y) * width + x) * 3;
    int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
    if (level > 96 && level < 160) return -1;
    number = number * 2 + (level >= 160 ? 1 : 0);
  }
  return number;
}

double mean_abs_diff(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sum += std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) -
                    static_cast<int>(static_cast<uint8_t>(b[i])));
  }
  return sum / static_cast<double>(a.size());
}

}  // namespace framegrab_test
