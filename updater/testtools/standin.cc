// Stand-in for the system tools the updater starts, for the test build. One
// program, linked under the tool root at each tool's absolute path; it knows
// which tool it plays from the path it was started as.
//
// Every call is appended to "$TAVRO_STANDIN_DIR/calls.log" as one record:
//   "call <fds> <ns>\n<argc>\n" then, for each argument, "<length>:<bytes>\n"
// where argument 0 is the tool's absolute path without the tool root, <fds>
// tells for standard input, output and error: n (/dev/null), p (pipe),
// c (closed) or o (anything else), and <ns> is CLOCK_MONOTONIC at the start.
// Control files in the same folder make a tool fail: fail-attach, fail-detach,
// fail-ditto, fail-open, fail-verify, fail-spctl; or change the bundle it
// checks, appending a byte to Contents/MacOS/App, and then pass: tamper-verify
// (codesign --verify), tamper-spctl, tamper-details (codesign -dv). hdiutil
// attach writes the mount point's mode (octal) and owner, as lstat tells
// them, to "attach-mount". A bundle is judged by files in its Contents folder:
// standin-unsigned, standin-unnotarized, standin-team (the team printed by
// "codesign -dv"; "not set" without it) and standin-executable (the
// executable's name printed there).
//
// rm and touch do the real thing; ditto copies like "cp -a"; hdiutil
// attach "mounts" an image, a file holding the path of the folder it stands
// for, by copying that folder's contents to the mount point, and detach empties
// the mount point again.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string control_dir() {
  const char* dir = std::getenv("TAVRO_STANDIN_DIR");
  return dir == nullptr ? std::string() : std::string(dir);
}

bool control(const char* name) {
  const std::string dir = control_dir();
  return !dir.empty() && access((dir + "/" + name).c_str(), F_OK) == 0;
}

char fd_kind(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 'c';
  if (S_ISFIFO(st.st_mode)) return 'p';
  struct stat null_st;
  if (S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 && st.st_rdev == null_st.st_rdev)
    return 'n';
  return 'o';
}

void record(const std::vector<std::string>& args) {
  const std::string dir = control_dir();
  if (dir.empty()) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::string text = "call ";
  text += fd_kind(0);
  text += fd_kind(1);
  text += fd_kind(2);
  text += " " + std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  text += "\n" + std::to_string(args.size()) + "\n";
  for (const std::string& arg : args) text += std::to_string(arg.size()) + ":" + arg + "\n";
  int fd = open((dir + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    // a short record shows up as a parse error in the test
  }
  close(fd);
}

// Runs a real program and returns its exit status.
int run_real(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    std::vector<char*> raw;
    for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// What a check tool does to the bundle when the test arranges it.
void tamper_if(const char* control_name, const std::string& bundle) {
  if (!control(control_name)) return;
  std::ofstream(bundle + "/Contents/MacOS/App", std::ios::app | std::ios::binary) << "x";
}

bool has_marker(const std::string& bundle, const char* name) {
  return access((bundle + "/Contents/" + name).c_str(), F_OK) == 0;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

int codesign(const std::vector<std::string>& args) {
  if (args.size() == 5 && args[1] == "--verify" && args[2] == "--deep" && args[3] == "--strict") {
    tamper_if("tamper-verify", args[4]);
    if (control("fail-verify") || !fs::is_directory(args[4]) || has_marker(args[4], "standin-unsigned"))
      return 1;
    return 0;
  }
  if (args.size() == 3 && args[1] == "-dv") {
    const std::string& bundle = args[2];
    tamper_if("tamper-details", bundle);
    if (!fs::is_directory(bundle)) {
      std::fprintf(stderr, "%s: No such file or directory\n", bundle.c_str());
      return 1;
    }
    std::string executable = first_line(bundle + "/Contents/standin-executable");
    if (executable.empty()) executable = "App";
    std::string team = first_line(bundle + "/Contents/standin-team");
    if (team.empty()) team = "not set";
    std::fprintf(stderr,
                 "Executable=%s/Contents/MacOS/%s\nIdentifier=com.example.app\n"
                 "Format=app bundle with Mach-O thin (arm64)\nTeamIdentifier=%s\n",
                 bundle.c_str(), executable.c_str(), team.c_str());
    return 0;
  }
  return 2;
}

int hdiutil(const std::vector<std::string>& args) {
  if (args.size() == 6 && args[1] == "attach" && args[3] == "-nobrowse" && args[4] == "-mountpoint") {
    struct stat st;
    if (lstat(args[5].c_str(), &st) == 0) {
      char text[64];
      std::snprintf(text, sizeof text, "%o %u\n", static_cast<unsigned>(st.st_mode),
                    static_cast<unsigned>(st.st_uid));
      std::ofstream(control_dir() + "/attach-mount") << text;
    }
    if (control("fail-attach")) return 1;
    const std::string folder = first_line(args[2]);
    if (folder.empty() || !fs::is_directory(folder) || !fs::is_directory(args[5])) return 1;
    return run_real({"/bin/cp", "-a", "--", folder + "/.", args[5] + "/"}) == 0 ? 0 : 1;
  }
  if (args.size() == 3 && args[1] == "detach") {
    if (control("fail-detach")) return 1;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(args[2], error))
      fs::remove_all(entry.path(), error);
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool = argv[0];
  const std::string root = TAVRO_STANDIN_TOOL_ROOT;
  if (tool.compare(0, root.size(), root) == 0) tool.erase(0, root.size());
  std::vector<std::string> args(argv, argv + argc);
  args[0] = tool;
  record(args);

  const std::string name = fs::path(tool).filename();
  if (name == "codesign") return codesign(args);
  if (name == "spctl") {
    if (args.size() != 5 || args[1] != "-a" || args[2] != "-t" || args[3] != "exec") return 2;
    tamper_if("tamper-spctl", args[4]);
    if (control("fail-spctl") || has_marker(args[4], "standin-unnotarized")) return 3;
    return 0;
  }
  if (name == "hdiutil") return hdiutil(args);
  if (name == "ditto") {
    if (control("fail-ditto") || args.size() != 3) return 1;
    return run_real({"/bin/cp", "-a", "--", args[1], args[2]});
  }
  if (name == "open") return control("fail-open") ? 1 : 0;
  if (name == "lsregister" || name == "xattr") return 0;
  if (name == "rm" || name == "touch") {
    std::vector<std::string> real = args;
    real[0] = name == "touch" ? "/usr/bin/touch" : "/bin/" + name;
    return run_real(real);
  }
  std::fprintf(stderr, "standin: unknown tool %s\n", tool.c_str());
  return 127;
}
