// The updater's two ways of working, chosen by the mode argument:
//  - "ready" (handshake): the host has staged the bundle; verify it while the
//    host runs, answer "ready" or "refused <check>" on standard output, wait as
//    long as the host runs, read the intent file, re-check the fingerprint and
//    install;
//  - any other word (direct): wait a bounded time for the host to quit, stage
//    the bundle (from a disk image for "dmg", else `src` itself), verify it and
//    install.
// Exit statuses: 0 installed, or nothing to do; 1 refused, staging failed,
// install failed, or a quiet direct run whose host did not quit; 2 usage.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "updater/settings.h"

namespace tavro::updater {

// A process id as the host writes it: decimal digits only, 1 to the largest
// pid. Signal 0 to 0 or to a negative number would reach whole process groups.
std::optional<pid_t> parse_pid(std::string_view text);

// What the host asked for after the install, from the intent file's first
// bytes (at most 31): the text up to the first carriage return, line feed or
// zero byte.
enum class Intent { relaunch, background, quiet, other };
Intent parse_intent(std::string_view bytes);

// Reads the intent file at `path` (only a regular file, never through a link
// and never waiting on a pipe), then deletes it whether or not it could be read.
Intent read_intent(const std::string& path);

// Runs the updater on argv; returns the exit status.
int updater_main(int argc, char** argv, const Settings& settings);

}  // namespace tavro::updater
