/*
 * Decides whether a staged bundle may be installed and gets rid of one that may not. verify()
 * fingerprints the bundle, has the system tools judge it, then fingerprints it again; the
 * Verification it fills tells the two refusal functions what to print. Call those only with a
 * result that did not pass, since they remove the bundle without looking again.
 */
#include "updater/checks.h"

#include <cstdio>

namespace tavro::updater {
namespace {

// More than any real code-signing report; the rest is read and dropped.
constexpr size_t kDetailsLimit = 1 << 20;

void print_refusal(const Verification& verification) {
  if (verification.failed != Check::none)
    std::fprintf(stderr, "tavro-updater: REFUSING to install, %s check failed\n",
                 check_name(verification.failed));
  else
    std::fputs("tavro-updater: REFUSING to install, the staged copy changed after it was checked\n",
               stderr);
  std::fflush(stderr);
}

// Removes a refused bundle. Never "rm -rf link/", which would empty the folder
// the link names.
void remove_refused(const Context& context, const std::string& bundle) {
  remove_tree(context, without_trailing_slashes(bundle));
}

}  // namespace

const char* check_name(Check check) {
  switch (check) {
    case Check::none: return "none";
    case Check::signature: return "signature";
    case Check::notarization: return "notarization";
    case Check::team: return "team";
    case Check::fingerprint: return "fingerprint";
  }
  return "";
}

bool team_matches(std::string_view details, std::string_view team) {
  const std::string_view key = "TeamIdentifier=";
  while (!details.empty()) {
    size_t end = details.find('\n');
    std::string_view line = details.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Comparing the length first keeps substr() in range on a short line and stops a longer
    // identifier from matching by its beginning: for team "AB12" the line must have 15 + 4 = 19
    // characters, while "TeamIdentifier=AB123" has 20.
    if (line.size() == key.size() + team.size() && line.substr(0, key.size()) == key &&
        line.substr(key.size()) == team)
      return true;
    // The last line had no line feed. npos + 1 wraps to 0, so going on would remove nothing and
    // loop forever.
    if (end == std::string_view::npos) break;
    details.remove_prefix(end + 1);
  }
  return false;
}

Check run_system_checks(const Context& context, const std::string& bundle) {
  const std::string path = path_argument(bundle);
  if (!context.runner.run(Tool::codesign, {"--verify", "--deep", "--strict", path}, kQuiet).ok())
    return Check::signature;
  if (!context.runner.run(Tool::spctl, {"-a", "-t", "exec", path}, kQuiet).ok())
    return Check::notarization;
  // The tool's status is not looked at, only its report, as a pipe into a
  // search would not either.
  std::string details;
  context.runner.capture(Tool::codesign, {"-dv", path}, &details, kDetailsLimit);
  // An empty team identifier would match a line that ends at the equals sign, so it fails the
  // check outright.
  if (context.settings.team_id.empty() || !team_matches(details, context.settings.team_id))
    return Check::team;
  return Check::none;
}

int bundle_fingerprint(const std::string& path, Digest& digest) {
  if (!is_real_directory(path)) return -1;
  return fingerprint(path, digest);
}

Verification verify(const Context& context, const std::string& bundle) {
  Verification verification;
  if (bundle_fingerprint(bundle, verification.digest) != 0) {
    verification.failed = Check::fingerprint;
    return verification;
  }
  verification.failed = run_system_checks(context, bundle);
  if (verification.failed != Check::none) return verification;
  Digest after{};
  // A second fingerprint that cannot be taken counts as a change; `failed` stays none either way.
  verification.changed =
      bundle_fingerprint(bundle, after) != 0 || after != verification.digest;
  return verification;
}

int refuse_handshake(Context& context, const Verification& verification, const std::string& src) {
  print_refusal(verification);
  remove_refused(context, src);
  // verify() sets `changed` only when no check failed, so this choice hides no other name.
  const Check named = verification.changed ? Check::fingerprint : verification.failed;
  std::printf("refused %s\n", check_name(named));
  std::fflush(stdout);
  return 1;
}

int refuse_direct(Context& context, const Verification& verification, const std::string& bundle,
                  const std::string& image, const std::string& oldapp) {
  print_refusal(verification);
  if (!bundle.empty()) remove_refused(context, bundle);
  if (!image.empty()) remove_file(context, image);
  // Last, so that the old application is reopened, unless quiet, only after the removals have been
  // run.
  bail(context, oldapp);
  return 1;
}

}  // namespace tavro::updater
