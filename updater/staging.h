// Staging a bundle out of a disk image: attach the image at a mount point of
// our own, copy its first top-level ".app" out next to the installed path,
// detach, and remove the image. Every failure gives the update up.
#pragma once

#include <optional>
#include <string>

#include "updater/context.h"

namespace tavro::updater {

// Creates a fresh mount point "<tmp_dir>/tavro-upd-mnt-XXXXXX" (mkdtemp): a
// name nobody can predict or plant in advance, a folder of this user's own
// with mode 0700. nullopt when none could be made.
std::optional<std::string> make_mount_point(const Context& context);

// The first entry of `folder` whose name ends in ".app" (names beginning with
// "." are not looked at), in byte order of the names, as "<folder>/<name>";
// nullopt when there is none.
std::optional<std::string> find_bundle(const std::string& folder);

// Stages the bundle in `image` for installation at `target`. Returns the
// staged copy's path ("<target>.new-<pid>"); nullopt when staging failed or
// the bundle in the image is a link, in which case the image or staged path
// has been removed as due and the update given up (exit status 1). The image
// is never removed for want of a mount point: that trouble is ours.
std::optional<std::string> stage_from_image(Context& context, const std::string& image,
                                            const std::string& target, const std::string& oldapp);

}  // namespace tavro::updater
