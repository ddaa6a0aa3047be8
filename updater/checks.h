// The checks a bundle must pass before it is installed, and what happens to a
// bundle that fails one: it is deleted and never installed.
#pragma once

#include <string>
#include <string_view>

#include "updater/context.h"
#include "updater/fingerprint.h"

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

// The fingerprint of the bundle at `path`, which must be a folder itself: a
// link to one is refused, since the walk would digest the link while every
// later step went through it. Returns 0, or -1 as fingerprint() does.
int bundle_fingerprint(const std::string& path, Digest& digest);

// What verifying a bundle found.
struct Verification {
  Check failed = Check::none;  // the first check the bundle failed
  bool changed = false;        // the bundle changed while the checks ran
  Digest digest{};             // the tree the checks saw, when it passed
  bool passed() const { return failed == Check::none && !changed; }
};

// Verifies `bundle` so that what passes is exactly what the checks saw: its
// fingerprint first (before any tool reads it), then the system checks, then
// its fingerprint again, which must equal the first.
Verification verify(const Context& context, const std::string& bundle);

// Refusal in the handshake mode, before "ready": the line on standard error,
// the bundle removed, "refused <name>" on standard output ("fingerprint" when
// the bundle changed during the checks). Returns the exit status, 1.
int refuse_handshake(Context& context, const Verification& verification, const std::string& src);

// Refusal once committed (direct modes; handshake mode after the host quit):
// the line on standard error, the checked bundle removed when `bundle` is not
// empty, the image too when `image` is not empty, then given up. Returns 1.
int refuse_direct(Context& context, const Verification& verification, const std::string& bundle,
                  const std::string& image, const std::string& oldapp);

}  // namespace tavro::updater
