#include "updater/swap_in.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::updater {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_real_directory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

bool is_inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// B: finishing an installation.
int finish(Context& context, const std::string& target, const std::string& oldapp) {
  context.runner.run(Tool::xattr, {"-dr", "com.apple.quarantine", path_argument(target)},
                     kNoErrors);
  context.crash_point("finish:quarantine-removed");
  if (is_directory(oldapp) && !overlaps_installed(oldapp, target))
    remove_tree(context, oldapp, kNoErrors);
  context.crash_point("finish:oldapp-removed");
  remove_marker(context);
  if (context.quiet) return 0;
  for (int attempt = 0; attempt < context.settings.relaunch_attempts; ++attempt) {
    if (open_app(context, target).ok()) return 0;
    pause_for(context.settings.relaunch_pause);
  }
  return 0;
}

}  // namespace

bool overlaps_installed(const std::string& oldapp, const std::string& target) {
  if (oldapp == target) return true;
  struct stat old_st;
  struct stat target_st;
  if (stat(oldapp.c_str(), &old_st) == 0 && stat(target.c_str(), &target_st) == 0 &&
      old_st.st_dev == target_st.st_dev && old_st.st_ino == target_st.st_ino)
    return true;
  const std::string old_real = resolved(oldapp);
  const std::string target_real = resolved(target);
  if (old_real.empty() || target_real.empty()) return false;
  return is_inside(target_real, old_real) || is_inside(old_real, target_real);
}

int swap_in(Context& context, const std::string& staged, const std::string& target,
            const std::string& oldapp) {
  const std::string old_copy = target + ".old-" + std::to_string(getpid());
  const std::string target_contents = target + "/Contents";
  const std::string staged_contents = staged + "/Contents";

  context.crash_point("swap:start");
  if (is_real_directory(target_contents) && is_real_directory(staged_contents) &&
      exchange(target_contents, staged_contents)) {
    context.crash_point("swap:exchanged");
    remove_tree(context, staged);
    context.crash_point("swap:staged-removed");
    context.runner.run(Tool::touch, {path_argument(target)}, kInherit);
    context.crash_point("swap:touched");
    context.runner.run(Tool::lsregister, {"-f", path_argument(target)}, kNoErrors);
    context.crash_point("swap:registered");
    return finish(context, target, oldapp);
  }

  // Only an old copy this run made is removed or moved back afterwards.
  const bool moved_aside = exists(target) && rename(target.c_str(), old_copy.c_str()) == 0;
  context.crash_point("fallback:target-moved-aside");
  if (rename(staged.c_str(), target.c_str()) != 0) {
    if (moved_aside && !exists(target) && exists(old_copy))
      rename(old_copy.c_str(), target.c_str());
    context.crash_point("fallback:target-restored");
    remove_tree(context, staged);
    bail(context, oldapp);
    return 1;
  }
  context.crash_point("fallback:renamed");
  if (moved_aside) remove_tree(context, old_copy);
  context.crash_point("fallback:old-copy-removed");
  return finish(context, target, oldapp);
}

}  // namespace tavro::updater
