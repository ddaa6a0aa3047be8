// Running a tool in tests as the host runs it: a child process with its own
// environment, its output collected, and a time limit so a hang fails the test
// instead of stalling it. Also small file helpers the tool tests share.
#ifndef TOOLS_TESTSUPPORT_PROCESS_H_
#define TOOLS_TESTSUPPORT_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavro::testsupport {

struct Result {
  int status = -1;         // exit status; 128 + signal when killed
  bool timed_out = false;  // killed after the time limit
  std::string out;
  std::string err;
  long peak_kib = 0;  // the child's peak resident memory
};

// Environment changes: "NAME=VALUE" sets, "NAME" alone removes. Every TAVRO_ variable
// of the test's own environment is removed first, so runs do not depend on the caller.
using Env = std::vector<std::string>;

// This process's environment without its TAVRO_ variables, with `changes` applied.
std::vector<std::string> child_environment(const Env& changes);
// `strings` as a null-terminated pointer array for exec and posix_spawn; valid while
// `strings` is unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings);

// What the child's standard output is: a pipe to the test, the same pipe in
// non-blocking mode (as some hosts hand it over), or no descriptor at all.
enum class Stdout { kPipe, kNonBlockingPipe, kClosed };

// Runs `program` with `args` (argv[1...]), stdin from /dev/null.
Result run(const std::string& program, const std::vector<std::string>& args,
           const Env& env = {}, int timeout_seconds = 120, Stdout stdout_mode = Stdout::kPipe);

// A started child whose stdout the test reads itself.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // read end of the child's stdout; -1 when it has none
  int err_fd = -1;  // read end of the child's stderr
};
Child spawn(const std::string& program, const std::vector<std::string>& args,
            const Env& env = {}, Stdout stdout_mode = Stdout::kPipe);
// Runs `program` as run() does, but with stdout opened for writing on `stdout_path`
// (a file or device such as /dev/full), or closed when the path is empty; the result's
// `out` stays empty.
Result run_with_stdout(const std::string& program, const std::vector<std::string>& args,
                       const std::string& stdout_path, const Env& env = {},
                       int timeout_seconds = 120);
// Reads exactly `size` bytes from `fd`; false at end of file or on error.
bool read_exactly(int fd, size_t size, std::string* out);
// Waits for the child, killing it after `timeout_seconds`; collects what is left on
// stderr. Closes the child's descriptors.
Result finish(Child& child, int timeout_seconds);

void write_text(const std::string& path, const std::string& text);
void copy_file(const std::string& from, const std::string& to, bool executable);
void make_dirs(const std::string& path);

// Lines of a trace file that start with `prefix`.
std::vector<std::string> trace_lines(const std::string& trace_path, const std::string& prefix);

}  // namespace tavro::testsupport

#endif  // TOOLS_TESTSUPPORT_PROCESS_H_
