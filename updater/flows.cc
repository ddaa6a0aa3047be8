#include "updater/flows.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "updater/checks.h"
#include "updater/context.h"
#include "updater/fingerprint.h"
#include "updater/staging.h"
#include "updater/swap_in.h"

namespace tavro::updater {
namespace {

constexpr size_t kIntentLimit = 31;
constexpr char kUsage[] = "usage: tavro-updater <pid> <mode> <src> <target> <oldapp>\n";

// The positional arguments.
struct CommandLine {
  pid_t pid = 0;         // the host application's process id; 0 when not a valid one
  std::string mode;      // "ready", "dmg" or any other word
  std::string src;       // staged bundle, or disk image for "dmg"
  std::string target;    // where the application is installed
  std::string oldapp;    // the application running now
  std::optional<std::string> sixth;  // intent file ("ready") or "quiet"
  bool usable = false;   // a valid pid, and paths that cannot destroy the installed bundle
};

void say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

int handshake_flow(Context& context, const CommandLine& line) {
  // Once the host has gone, a line on standard output must fail, not end us.
  signal(SIGPIPE, SIG_IGN);
  if (!line.sixth || line.sixth->empty() || !line.usable) {
    say("refused usage\n");
    return 2;
  }

  const HostWatch host(line.pid);
  const Verification checked = verify(context, line.src);
  if (!checked.passed()) return refuse_handshake(context, checked, line.src);
  say("ready\n");

  while (host.exists()) {
    if (!is_directory(line.src)) return 0;  // the host withdrew the update
    pause_for(context.settings.poll_interval);
  }

  switch (read_intent(*line.sixth)) {
    case Intent::relaunch:
      context.quiet = false;
      context.background = false;
      break;
    case Intent::background:
      context.quiet = false;
      context.background = true;
      break;
    case Intent::quiet: context.quiet = true; break;
    case Intent::other: return 0;
  }

  create_marker(context);
  pause_for(context.settings.settle);
  Digest now{};
  if (bundle_fingerprint(line.src, now) != 0 || now != checked.digest)
    return refuse_direct(context, Verification{.changed = true}, line.src, "", line.oldapp);
  return swap_in(context, line.src, line.target, line.oldapp);
}

int direct_flow(Context& context, const CommandLine& line) {
  context.quiet = line.sixth && *line.sixth == "quiet";
  const HostWatch host(line.pid);
  create_marker(context);
  for (int look = 0; look < context.settings.direct_wait_polls; ++look) {
    if (!host.exists()) break;
    pause_for(context.settings.poll_interval);
  }
  if (context.quiet && host.exists()) {
    remove_marker(context);
    return 1;
  }
  pause_for(context.settings.settle);

  std::string staged = line.src;
  std::string image;
  if (line.mode == "dmg") {
    std::optional<std::string> copy =
        stage_from_image(context, line.src, line.target, line.oldapp);
    if (!copy) return 1;
    staged = *copy;
    image = line.src;
  }
  // No host pause follows: the fingerprint verify() takes after the checks is
  // the last look before the swap.
  const Verification checked = verify(context, staged);
  if (!checked.passed()) return refuse_direct(context, checked, staged, image, line.oldapp);
  return swap_in(context, staged, line.target, line.oldapp);
}

}  // namespace

std::optional<pid_t> parse_pid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

Intent parse_intent(std::string_view bytes) {
  bytes = bytes.substr(0, kIntentLimit);
  bytes = bytes.substr(0, bytes.find_first_of(std::string_view("\r\n\0", 3)));
  if (bytes == "relaunch") return Intent::relaunch;
  if (bytes == "background") return Intent::background;
  if (bytes == "quiet") return Intent::quiet;
  return Intent::other;
}

Intent read_intent(const std::string& path) {
  char bytes[kIntentLimit];
  size_t size = 0;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      while (size < sizeof bytes) {
        ssize_t got = read(fd, bytes + size, sizeof bytes - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size += static_cast<size_t>(got);
      }
    }
    close(fd);
  }
  unlink(path.c_str());
  return parse_intent(std::string_view(bytes, size));
}

int updater_main(int argc, char** argv, const Settings& settings) {
  if (argc < 6) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  CommandLine line;
  line.mode = argv[2];
  line.src = argv[3];
  line.target = argv[4];
  line.oldapp = argv[5];
  if (argc > 6) line.sixth = argv[6];
  line.pid = parse_pid(argv[1]).value_or(0);
  // A staged path that is, holds or lies inside the installed bundle would be
  // exchanged with it or removed along with it: refused before anything runs.
  line.usable = line.pid != 0 && !overlaps_installed(line.src, line.target);

  Context context(settings);
  if (line.mode == "ready") return handshake_flow(context, line);
  if (!line.usable) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return direct_flow(context, line);
}

}  // namespace tavro::updater
