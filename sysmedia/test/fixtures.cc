/*
 * Makes test clips by running ffmpeg and keeps them in a folder on disk, and runs child programs
 * under a deadline while collecting their output. A recipe is only a list of arguments; make_clip
 * hashes it into a file name, returns the file if it is there, and otherwise has run_ffmpeg write
 * a temporary file that is renamed into place. run_ffmpeg itself goes through run_program, which
 * spawns the child, drains its pipes and reaps it. The fixture folder is the state that calls and
 * test processes share, so files must appear in it complete.
 */
#include "sysmedia/test/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace sysmedia_test {
namespace {

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The monotonic clock keeps a deadline right even if the system time is set while a program runs.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The process id keeps test processes that write the same file at once from sharing a temporary
// file.
std::string temp_name(const std::string& path) {
  return path + ".tmp" + std::to_string(getpid());
}

}  // namespace

void PrintTo(const Recipe& recipe, std::ostream* out) { *out << recipe.name << recipe.extension; }

std::string fixture_dir() {
  std::string dir = SYSMEDIA_FIXTURE_DIR;
  // The result is ignored because the folder usually exists already. Only the last path component
  // is created, so its parent must exist.
  mkdir(dir.c_str(), 0755);
  return dir;
}

std::string ffmpeg_path() {
  const char* path = getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::string candidate = folder + "/ffmpeg";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // This fallback is not checked; if nothing is there, the run fails and the caller sees a nonzero
  // status.
  return "/usr/bin/ffmpeg";
}

RunResult run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ffmpeg_path(), "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

std::string make_clip(const Recipe& recipe) {
  std::string joined;
  // The newline after each argument keeps the boundaries in the hash: "ab", "c" and "a", "bc"
  // would otherwise join to the same text.
  for (const std::string& arg : recipe.args) joined += arg + '\n';
  // Room for 16 hex digits and the terminating NUL.
  char hash[17];
  snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(joined));
  std::string path = fixture_dir() + "/" + recipe.name + "-" + hash + recipe.extension;
  // Existence is proof enough of a complete clip, since this name is only given by the rename
  // after ffmpeg succeeded.
  if (exists(path)) return path;
  // The temporary name keeps the extension so ffmpeg picks the container.
  std::string temp = fixture_dir() + "/" + recipe.name + "-" + hash + ".tmp" +
                     std::to_string(getpid()) + recipe.extension;
  std::vector<std::string> args = recipe.args;
  // The output path goes last because ffmpeg applies the options before a file name to that file.
  args.push_back(temp);
  RunResult made = run_ffmpeg(args);
  // The rename stays within one folder, so it replaces the name in one step. If either step fails,
  // the partial file is removed so that it does not pile up.
  if (made.status != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    ADD_FAILURE() << "ffmpeg could not make " << recipe.name << ": " << made.err;
    return "";
  }
  return path;
}

std::string write_file(const std::string& name, const std::string& bytes) {
  std::string path = fixture_dir() + "/" + name;
  std::string temp = temp_name(path);
  {
    // The inner block closes the stream, and so flushes it, before the rename makes the file
    // visible.
    std::ofstream file(temp, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  rename(temp.c_str(), path.c_str());
  return path;
}

std::string truncated_copy(const std::string& path, double fraction) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Rounds down to whole bytes. The fraction should lie between 0 and 1; a larger one would pad
  // the copy with zero bytes.
  bytes.resize(static_cast<size_t>(static_cast<double>(bytes.size()) * fraction));
  std::string base = path.substr(path.find_last_of('/') + 1);
  // A fraction of 0.5 gives the prefix "cut50-". Only whole percents reach the name, so cuts of
  // one file need different percents to stay apart.
  return write_file("cut" + std::to_string(static_cast<int>(fraction * 100)) + "-" + base, bytes);
}

// Spawns the program with a pipe on each output, reads both until they close or time runs out,
// then waits for the exit. Any failure before the program starts leaves the status at its default
// of -1.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the child from inheriting the raw pipe ends; the copies that dup2 makes on
  // descriptors 1 and 2 stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.no_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    // The flag belongs to the pipe's write side, which the program's stdout shares.
    if (options.slow_nonblocking_stdout) fcntl(out_pipe[1], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn. The cast
  // only satisfies the C signature.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  if (options.close_stdout || options.no_stdout) {
    // Closing before the spawn guarantees that even the program's first write finds no reader. The
    // -1 marks the descriptor as gone for the loops below.
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would never see end of file after
  // the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  const double deadline = now_seconds() + options.timeout_seconds;
  // poll skips entries with a negative descriptor, so a closed output needs no special case.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  // Both pipes are served in one loop: reading them one after the other could block the child on
  // the pipe that is not being read.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    double left = deadline - now_seconds();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // Adding 1 rounds up: with 0.4 ms left the wait is 1 ms, where a timeout of 0 would spin.
    int ready = poll(fds, 2, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const bool slow = i == 0 && options.slow_nonblocking_stdout;
      // In slow mode 4096 bytes and a pause of at least 0.5 ms per read cap the rate at about 8
      // MB/s, so a fast writer keeps finding the pipe full.
      ssize_t got = read(fds[i].fd, buffer, slow ? 4096 : sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
        if (slow) usleep(500);
      } else if (got == 0 || errno != EINTR) {
        // A read of 0 means every write end is closed. Errors other than an interruption end this
        // output too, and the loop stops when both are done.
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  // A program that closed its outputs may still be running: wait for it
  // only until the deadline.
  int wait_status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &wait_status, WNOHANG);
    // This also reaps a child killed by the timeout above, so no zombie is left behind.
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && now_seconds() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      // A blocking wait is fine here, as SIGKILL cannot be caught or ignored.
      waitpid(pid, &wait_status, 0);
      break;
    }
    if (done == 0) usleep(1000);
  }
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) {
    result.term_signal = WTERMSIG(wait_status);
    // This is the shell's convention: a program ended by SIGKILL, signal 9, reports 137.
    result.status = 128 + result.term_signal;
  }
  return result;
}

namespace {

// The default gives 0.8 s at 25 fps, which is 20 frames; a duration of 1.6 gives 40.
std::vector<std::string> source(const char* rate_and_length = "rate=25:duration=0.8") {
  return {"-f", "lavfi", "-i", std::string("testsrc2=size=160x96:") + rate_and_length};
}

// The codec arguments follow the input, so ffmpeg takes them as output options.
Recipe video(const char* name, const char* extension, std::vector<std::string> codec,
             const char* rate_and_length = "rate=25:duration=0.8") {
  std::vector<std::string> args = source(rate_and_length);
  args.insert(args.end(), codec.begin(), codec.end());
  return {name, extension, args};
}

}  // namespace

Recipe h264_mp4() {
  return video("h264", ".mp4", {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                "-g", "10", "-bf", "2", "-movflags", "+faststart"});
}
// With the index moved to the front, a copy cut short still holds it and can be opened. A key
// frame at least every 10 frames leaves several in the 40.
Recipe h264_long_mp4() {
  return video("h264_long", ".mp4",
               {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "10",
                "-bf", "2", "-movflags", "+faststart"},
               "rate=25:duration=1.6");
}
Recipe h264_mkv() {
  return video("h264", ".mkv",
               {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "10"},
               "rate=25:duration=1.6");
}
// x265 has a log level of its own, which ffmpeg's "-v error" does not cover.
Recipe hevc_mkv() {
  return video("hevc", ".mkv", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                "log-level=none", "-pix_fmt", "yuv420p"});
}
Recipe hevc10_mkv() {
  return video("hevc10", ".mkv", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                  "log-level=none", "-pix_fmt", "yuv420p10le"});
}
Recipe h264_10bit_mp4() {
  return video("h264_10bit", ".mp4",
               {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p10le"});
}
Recipe vp9_webm() {
  return video("vp9", ".webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                                "-pix_fmt", "yuv420p"});
}
Recipe av1_mp4() {
  return video("av1", ".mp4", {"-c:v", "libaom-av1", "-cpu-used", "8", "-pix_fmt", "yuv420p"});
}
Recipe prores_mov() {
  return video("prores", ".mov", {"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt",
                                  "yuv422p10le"});
}
Recipe mpeg4_avi() {
  return video("mpeg4", ".avi", {"-c:v", "mpeg4", "-q:v", "3", "-bf", "1"});
}
Recipe mjpeg_avi() {
  return video("mjpeg", ".avi", {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"});
}
Recipe h264_full_mp4() {
  return video("h264_full", ".mp4", {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                                     "yuv420p", "-color_range", "pc"});
}
Recipe rotated_mp4() {
  return video("rotated", ".mp4", {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                                   "yuv420p", "-metadata:s:v", "rotate=90"});
}
// Frame N is shown at N*N/100 seconds: 0, 0.01, 0.04, 0.09, so the gaps are 0.01, 0.03, 0.05. The
// vfr mode keeps these times instead of evening them out by repeating or dropping frames.
Recipe vfr_mkv() {
  // Frame times grow quadratically: every gap differs.
  return video("vfr", ".mkv", {"-vf", "setpts=N*N/100/TB", "-fps_mode", "vfr", "-c:v",
                               "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
}
Recipe png_mov() {
  return video("png", ".mov", {"-c:v", "png", "-pix_fmt", "rgb24"}, "rate=10:duration=1");
}
Recipe gif() {
  return video("palette", ".gif", {"-c:v", "gif"}, "rate=10:duration=1");
}
// Built without video(), since that would add a picture track.
Recipe audio_m4a() {
  return {"audio", ".m4a",
          {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac"}};
}

// Leaves out h264_long_mp4 and the sound-only clip; a new video recipe has to be added here by
// hand.
std::vector<Recipe> video_recipes() {
  return {h264_mp4(),   hevc_mkv(),      hevc10_mkv(),    h264_10bit_mp4(), vp9_webm(),
          av1_mp4(),    prores_mov(),    mpeg4_avi(),     mjpeg_avi(),      h264_full_mp4(),
          rotated_mp4(), vfr_mkv(),      png_mov(),       gif(),            h264_mkv()};
}

}  // namespace sysmedia_test
