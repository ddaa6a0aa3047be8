#include "updater/staging.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "updater/checks.h"

namespace tavro::updater {
namespace {

// Detaches the image and removes the mount point, which no later run can use:
// its name is this run's alone. Still busy when the detach failed, it stays.
void detach(const Context& context, const std::string& mount) {
  context.runner.run(Tool::hdiutil, {"detach", path_argument(mount)}, kQuiet);
  rmdir(mount.c_str());
}

}  // namespace

std::optional<std::string> make_mount_point(const Context& context) {
  std::string mount = context.settings.tmp_dir + "/tavro-upd-mnt-XXXXXX";
  if (mkdtemp(mount.data()) == nullptr) return std::nullopt;
  // mkdtemp's mode is cut by the umask; the attach needs the folder usable.
  if (chmod(mount.c_str(), 0700) != 0) {
    rmdir(mount.c_str());
    return std::nullopt;
  }
  return mount;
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
  const std::optional<std::string> mount = make_mount_point(context);
  if (!mount) {
    bail(context, oldapp);
    return std::nullopt;
  }
  if (!context.runner
           .run(Tool::hdiutil,
                {"attach", path_argument(image), "-nobrowse", "-mountpoint", path_argument(*mount)},
                kQuiet)
           .ok()) {
    rmdir(mount->c_str());
    remove_file(context, image);
    bail(context, oldapp);
    return std::nullopt;
  }

  std::optional<std::string> bundle = find_bundle(*mount);
  if (!bundle || !is_directory(*bundle)) {
    detach(context, *mount);
    remove_file(context, image);
    bail(context, oldapp);
    return std::nullopt;
  }
  if (!is_real_directory(*bundle)) {
    // A link in the image: what it names is not what the image holds.
    detach(context, *mount);
    refuse_direct(context, Verification{.failed = Check::fingerprint}, "", image, oldapp);
    return std::nullopt;
  }

  const std::string staged = target + ".new-" + std::to_string(getpid());
  remove_tree(context, staged);
  const bool copied =
      context.runner.run(Tool::ditto, {path_argument(*bundle), path_argument(staged)}, kInherit).ok();
  detach(context, *mount);
  if (!copied) {
    remove_tree(context, staged);
    bail(context, oldapp);
    return std::nullopt;
  }
  remove_file(context, image);
  return staged;
}

}  // namespace tavro::updater
