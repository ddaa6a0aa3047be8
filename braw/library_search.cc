/*
 * Turns the places a framework may live into an ordered list and picks the first that holds one.
 * The order of the list alone decides precedence, and executable_path() supplies the path that
 * library_candidates() builds its relative entries from.
 */
#include "braw/library_search.h"

#include <sys/stat.h>
#include <unistd.h>

namespace braw {

std::vector<std::string> library_candidates(const char* env_lib, const char* exe_path) {
  std::vector<std::string> candidates;
  if (env_lib != nullptr) candidates.emplace_back(env_lib);
  if (exe_path != nullptr) {
    std::string folder = exe_path;
    if (const size_t slash = folder.rfind('/'); slash != std::string::npos) {
      // "/opt/bin/tool" becomes "/opt/bin".
      folder.resize(slash);
    }
    candidates.push_back(folder);
    candidates.push_back(folder + "/../Frameworks");
    candidates.push_back(folder + "/Frameworks");
  }
  candidates.emplace_back(kPlayerFrameworks);
  candidates.emplace_back(kResolveFrameworks);
  return candidates;
}

std::optional<std::string> find_library_folder(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    // An empty entry would otherwise test the framework's name directly under the root folder.
    if (candidate.empty()) continue;
    struct stat info;
    // stat() follows links, so a dangling link counts as absent.
    if (::stat((candidate + "/BlackmagicRawAPI.framework").c_str(), &info) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> executable_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // A path that fills the whole buffer may have been cut short.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  // readlink() adds no terminating NUL, so the length must be passed.
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace braw
