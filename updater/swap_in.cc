/*
 * Replaces the installed bundle by the staged one and then cleans up. swap_in first tries to
 * exchange the two Contents folders and otherwise moves the old bundle aside and renames the
 * staged one into its place; on success both ways end in finish. Before finish removes oldapp,
 * overlaps_installed compares device and inode numbers along the parent folders of both paths. The
 * crash_point calls mark the moments between steps at which a test can stop the run.
 */
#include "updater/swap_in.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tavro::updater {
namespace {

// Uses lstat, so a dangling link counts as existing: its name is taken all the same.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// RENAME_EXCHANGE needs both paths to exist on one file system. Any failure is plain false, which
// sends swap_in to the renames.
bool exchange(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// An empty result means the path could not be resolved; lineage climbs for as long as it gets one.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

// The folder holding `path`, by its text.
std::string parent_of(const std::string& path) {
  const std::string trimmed = without_trailing_slashes(path);
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// A file system object, whatever path names it (links, bind mounts).
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// Follows links, unlike exists, so a link and the folder it names get the same id.
std::optional<FileId> id_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// `path` and every folder above it up to the root, links resolved. A path
// that does not exist yet starts at its nearest existing ancestor.
std::vector<FileId> lineage(const std::string& path) {
  std::string real = resolved(path);
  // For "/a/b/new.app" with only "/a/b" present, one step up resolves, and the ids are those of
  // "/a/b", "/a" and "/". A parent equal to the path itself, as with ".", ends the climb.
  for (std::string up = path; real.empty();) {
    const std::string next = parent_of(up);
    if (next == up) return {};
    up = next;
    real = resolved(up);
  }
  std::vector<FileId> ids;
  for (;;) {
    if (const std::optional<FileId> id = id_of(real)) ids.push_back(*id);
    if (real == "/") break;
    real = parent_of(real);
  }
  return ids;
}

bool contains(const std::vector<FileId>& ids, const FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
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
  // With the defaults, ten failed launches cost about ten seconds of pauses, and the result is
  // still 0 because the bundle is in place.
  for (int attempt = 0; attempt < context.settings.relaunch_attempts; ++attempt) {
    if (open_app(context, target).ok()) return 0;
    pause_for(context.settings.relaunch_pause);
  }
  return 0;
}

}  // namespace

bool overlaps_installed(const std::string& path, const std::string& target) {
  if (path == target) return true;
  const std::optional<FileId> path_id = id_of(path);
  if (!path_id) return false;
  if (contains(lineage(target), *path_id)) return true;  // the bundle itself, or above it
  // For target "/Apps/T.app", the path "/Apps" was caught above; "/Apps/T.app/Contents" is caught
  // here, since the target is among its own parents.
  const std::optional<FileId> target_id = id_of(target);
  return target_id && contains(lineage(path), *target_id);  // inside it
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
    // After the exchange `staged` holds the old Contents, so this removes the old version.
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
  // rename cannot replace a folder that is not empty, so the old bundle had to leave first. With
  // nothing installed yet, moved_aside is false and this rename does all the work.
  if (rename(staged.c_str(), target.c_str()) != 0) {
    if (moved_aside && !exists(target) && exists(old_copy))
      rename(old_copy.c_str(), target.c_str());
    context.crash_point("fallback:target-restored");
    remove_tree(context, staged);
    bail(context, oldapp);
    return 1;
  }
  context.crash_point("fallback:renamed");
  // Must come after the rename above: until then this copy is the only complete old bundle.
  if (moved_aside) remove_tree(context, old_copy);
  context.crash_point("fallback:old-copy-removed");
  return finish(context, target, oldapp);
}

}  // namespace tavro::updater
