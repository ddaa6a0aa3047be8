// Stand-in for the host application in the updater's tests. It starts the
// updater as its child, with its own process id as the first argument and its
// end of the updater's standard output, plays the host's part, then quits.
//
//   updater_fakehost [options] -- <updater> <mode> <src> <target> <oldapp> [sixth]
//
// Options:
//   --transcript FILE    lines read from the updater, then "eof" when it closes
//   --pid-file FILE      the updater's process id
//   --intent TEXT        on "ready", write TEXT to the intent file (the sixth
//                        argument); \r and \n in TEXT stand for CR and LF
//   --modify FILE        on "ready", append one byte to FILE
//   --withdraw           on "ready", remove the staged copy (src)
//   --stay MS            keep running MS milliseconds after "ready" (handshake)
//                        or after the start (direct modes) before quitting
//   --until-eof          quit early, as soon as the updater closes its output
//   --marker FILE --marker-seen OUT
//                        while running, copy FILE's content to OUT when it
//                        first appears, and append "gone" when it goes again
// In the handshake mode the host also quits when the updater closes its
// output without "ready". The updater is never waited for: once the host has
// gone, it belongs to whoever reaps orphans.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/testsupport/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out += text[i + 1] == 'r' ? '\r' : '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void append(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string transcript, pid_file, intent, modify, marker, marker_seen;
  bool has_intent = false, withdraw = false, until_eof = false;
  long stay_ms = 0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--") break;
    if (option == "--withdraw" || option == "--until-eof") {
      (option == "--withdraw" ? withdraw : until_eof) = true;
      continue;
    }
    if (i + 1 >= argc) return 64;
    std::string value = argv[++i];
    if (option == "--transcript") transcript = value;
    else if (option == "--pid-file") pid_file = value;
    else if (option == "--intent") intent = unescape(value), has_intent = true;
    else if (option == "--modify") modify = value;
    else if (option == "--stay") stay_ms = std::atol(value.c_str());
    else if (option == "--marker") marker = value;
    else if (option == "--marker-seen") marker_seen = value;
    else return 64;
  }
  if (argc - i < 6) return 64;
  std::vector<std::string> args;
  args.push_back(argv[i + 1]);
  args.push_back(std::to_string(getpid()));
  for (int k = i + 2; k < argc; ++k) args.push_back(argv[k]);
  const bool handshake = args.size() > 2 && args[2] == "ready";
  const std::string src = args.size() > 3 ? args[3] : "";
  const std::string intent_file = args.size() > 6 ? args[6] : "";

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 70;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> raw;
  for (std::string& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_t child = -1;
  int rc = posix_spawn(&child, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) return 71;
  append(pid_file, std::to_string(child));

  const auto start = Clock::now();
  bool deadline_set = !handshake;
  auto deadline = start + std::chrono::milliseconds(stay_ms);
  bool output_open = true;
  bool marker_present = false;
  std::string pending;
  for (;;) {
    if (!marker.empty()) {
      bool present = access(marker.c_str(), F_OK) == 0;
      if (present && !marker_present) append(marker_seen, tavro::testsupport::read_file(marker));
      if (!present && marker_present) append(marker_seen, "gone\n");
      marker_present = present;
    }
    const auto now = Clock::now();
    if (deadline_set && now >= deadline) break;
    if (!output_open) {
      if (!deadline_set || until_eof) break;  // the updater has ended
      usleep(1000);
      continue;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 2) <= 0) continue;
    char chunk[256];
    ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got <= 0) {
      output_open = false;
      append(transcript, "eof\n");
      continue;
    }
    pending.append(chunk, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      append(transcript, line + "\n");
      if (handshake && line == "ready") {
        if (!modify.empty()) append(modify, "x");
        if (withdraw) {
          std::error_code error;
          std::filesystem::remove_all(src, error);
        }
        if (has_intent && !intent_file.empty()) {
          std::ofstream(intent_file, std::ios::binary) << intent;
        }
        deadline_set = true;
        deadline = Clock::now() + std::chrono::milliseconds(stay_ms);
      }
    }
  }
  close(fds[0]);
  return 0;
}
