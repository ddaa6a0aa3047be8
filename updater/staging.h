// Staging a bundle out of a disk image: attach the image at a mount point of
// our own, copy its first top-level ".app" out next to the installed path,
// detach, and remove the image. Every failure gives the update up.
#pragma once

#include <optional>
#include <string>

#include "updater/context.h"

namespace tavro::updater {

// The mount point "<tmp_dir>/tavro-upd-mnt-<pid>".
std::string mount_point_path(const Context& context);

// Creates the mount point with "mkdir -p" and makes sure it is a real folder
// owned by this user, not a link or a folder someone else planted there.
bool prepare_mount_point(const Context& context, const std::string& mount);

// The first entry of `folder` whose name ends in ".app" (names beginning with
// "." are not looked at), in byte order of the names, as "<folder>/<name>";
// nullopt when there is none.
std::optional<std::string> find_bundle(const std::string& folder);

// Stages the bundle in `image` for installation at `target`. Returns the
// staged copy's path ("<target>.new-<pid>"); nullopt when staging failed, in
// which case the image or staged path has been removed as due and the update
// given up (exit status 1).
std::optional<std::string> stage_from_image(Context& context, const std::string& image,
                                            const std::string& target, const std::string& oldapp);

}  // namespace tavro::updater
