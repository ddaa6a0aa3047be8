// The checks a bundle must pass before it is installed, and what happens to a
// bundle that fails one: it is deleted and never installed.
#pragma once

#include <string>
#include <string_view>

#include "updater/context.h"

namespace tavro::updater {

// In the order they run; the name is what the refusal lines print.
enum class Check { none, signature, notarization, team, fingerprint };
const char* check_name(Check check);

// Runs signature, notarization and team on `bundle`, in that order, stopping at
// the first that fails. Returns the failed check, or Check::none.
Check run_system_checks(const Context& context, const std::string& bundle);

// True iff the code-signing details `details` hold a line that is exactly
// "TeamIdentifier=" followed by `team` (a carriage return before the line feed
// allowed). Other lines that merely contain the text, such as a bundle's
// executable path, do not count.
bool team_matches(std::string_view details, std::string_view team);

// Refusal in the handshake mode: the line on standard error, `src` removed,
// "refused <name>" on standard output. Returns the exit status, 1.
int refuse_handshake(Context& context, Check check, const std::string& src);

// Refusal in a direct mode: the line on standard error, the checked bundle
// removed, the image too when `image` is not empty, then given up. Returns 1.
int refuse_direct(Context& context, Check check, const std::string& bundle,
                  const std::string& image, const std::string& oldapp);

// The staged copy changed between the first check and the installation: the
// line on standard error, `src` removed, given up. Returns 1.
int refuse_changed(Context& context, const std::string& src, const std::string& oldapp);

}  // namespace tavro::updater
