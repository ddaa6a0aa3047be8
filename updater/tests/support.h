// Fixtures for the updater's tests: scratch folders, bundles, the stand-in
// tools' call log, and running the test build under the stand-in host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tools/testsupport/temp_dir.h"
#include "updater/settings.h"

namespace tavro::updater::test {

// A fresh folder under the build tree, removed again at the end of the test.
// Also the stand-in tools' control folder and the updater's temporary folder.
class Scratch : public testsupport::TempDir {
 public:
  Scratch();
  // Creates the stand-ins' control file `name` (e.g. "fail-open").
  void arrange(const std::string& name) const;
};

using testsupport::read_file;
void write_file(const std::string& path, const std::string& content);
// The inode of `path` (following links), or 0 when it cannot be read.
ino_t inode(const std::string& path);
// An argument vector written inline, for comparing with a logged call.
inline std::vector<std::string> args(std::initializer_list<std::string> list) { return list; }
// Where the updater puts its in-progress marker when `scratch` is its
// temporary folder.
std::string marker_path(const Scratch& scratch);
// The system path of the stand-in lsregister.
inline constexpr char kLsregister[] =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
    "Support/lsregister";
bool exists(const std::string& path);
// A path a table of cases spells: "@" at its front stands for `target`,
// anything else is relative to the scratch folder.
std::string case_path(const Scratch& scratch, const std::string& target,
                      const std::string& spelled);

// A bundle: <path>/Contents with an Info.plist, an executable and `version`
// as a resource, signed by `team` as far as the stand-ins tell.
void make_bundle(const std::string& path, const std::string& version,
                 const std::string& team = UPDATER_TEAM_ID);
// The version a bundle made by make_bundle holds, or "" when there is none.
std::string bundle_version(const std::string& path);

// Binds a Unix socket at <dir>/<name> (by a relative path, whatever the
// length of `dir`). Returns true on success.
bool make_socket(const std::string& dir, const std::string& name);

// One call of a stand-in tool.
struct Call {
  std::string fds;                   // standard input, output, error: n, p, c or o each
  std::chrono::nanoseconds start{};  // CLOCK_MONOTONIC, as steady_clock reads it
  std::vector<std::string> argv;     // argv[0] is the tool's system path
  const std::string& tool() const { return argv[0]; }
};
std::vector<Call> read_calls(const Scratch& scratch);
std::vector<Call> calls_of(const std::vector<Call>& calls, const std::string& tool);

// Settings that run the stand-in tools, with every wait divided by 50.
Settings test_settings(const Scratch& scratch);

// Makes this process the reaper of its orphans, so the updater's status can
// be had after the host that started it has gone.
void become_subreaper();

// Waits for `pid`; returns its exit status, or 128 + signal.
int wait_exit(pid_t pid);

// A process id that belonged to a process that has already been reaped.
pid_t dead_pid();

// Environment every updater run in a test gets: stand-in control folder,
// temporary folder, shortened waits.
void prepare_environment(const Scratch& scratch);

struct HostOptions {
  std::optional<std::string> intent;  // written on "ready"; \r and \n escaped
  std::string modify;                 // file to change on "ready"
  bool withdraw = false;
  long stay_ms = 0;
  bool watch_marker = false;
  bool until_eof = false;  // the host quits early once the updater has ended
  std::string tmp_dir;     // the updater's temporary folder in place of the scratch folder
};
struct HostRun {
  int status = -1;           // the updater's exit status
  std::string transcript;    // lines the host read, then "eof"
  std::string err;           // the updater's standard error
  std::string marker_seen;   // marker content when it appeared, "gone\n" when it went
  pid_t updater_pid = -1;
};
// Runs the test build of the updater under the stand-in host, with `args`
// after the pid (mode, src, target, oldapp[, sixth]).
HostRun run_with_host(const Scratch& scratch, const HostOptions& options,
                      const std::vector<std::string>& args);

struct DirectRun {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs `program` with `args` as they stand (no pid added), output to files;
// with `no_stdout`, it starts with no standard output descriptor at all.
DirectRun run_program(const Scratch& scratch, const std::string& program,
                      const std::vector<std::string>& args, bool no_stdout = false);

}  // namespace tavro::updater::test
