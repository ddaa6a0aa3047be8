#include "updater/staging.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::updater {
namespace {

void detach(const Context& context, const std::string& mount) {
  context.runner.run(Tool::hdiutil, {"detach", path_argument(mount)}, kQuiet);
}

}  // namespace

std::string mount_point_path(const Context& context) {
  return context.settings.tmp_dir + "/tavro-upd-mnt-" + std::to_string(getpid());
}

bool prepare_mount_point(const Context& context, const std::string& mount) {
  context.runner.run(Tool::mkdir, {"-p", path_argument(mount)}, kInherit);
  // The path is easy to guess: only a folder of our own may serve, never a
  // link to somewhere else nor a folder another user made and can fill.
  struct stat st;
  return lstat(mount.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

std::optional<std::string> find_bundle(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> first;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    const size_t length = strlen(name);
    if (name[0] == '.' || length < 5 || strcmp(name + length - 4, ".app") != 0) continue;
    if (!first || strcmp(name, first->c_str()) < 0) first = name;
  }
  closedir(dir);
  if (!first) return std::nullopt;
  return folder + "/" + *first;
}

std::optional<std::string> stage_from_image(Context& context, const std::string& image,
                                            const std::string& target, const std::string& oldapp) {
  const std::string mount = mount_point_path(context);
  const bool mount_ok = prepare_mount_point(context, mount);
  if (!mount_ok || !context.runner
                        .run(Tool::hdiutil,
                             {"attach", path_argument(image), "-nobrowse", "-mountpoint",
                              path_argument(mount)},
                             kQuiet)
                        .ok()) {
    remove_file(context, image);
    bail(context, oldapp);
    return std::nullopt;
  }

  std::optional<std::string> bundle = find_bundle(mount);
  if (!bundle || !is_directory(*bundle)) {
    detach(context, mount);
    remove_file(context, image);
    bail(context, oldapp);
    return std::nullopt;
  }

  const std::string staged = target + ".new-" + std::to_string(getpid());
  remove_tree(context, staged);
  const bool copied =
      context.runner.run(Tool::ditto, {path_argument(*bundle), path_argument(staged)}, kInherit).ok();
  detach(context, mount);
  if (!copied) {
    remove_tree(context, staged);
    bail(context, oldapp);
    return std::nullopt;
  }
  remove_file(context, image);
  return staged;
}

}  // namespace tavro::updater
