// Putting a verified bundle in place. Where both bundles have a Contents
// folder they are exchanged in one atomic step, so the installed path holds a
// complete bundle, old or new, at every moment. Otherwise two renames with a
// way back: at every moment a complete bundle is at the installed path or at
// the old copy's path "<target>.old-<pid>".
#pragma once

#include <string>

#include "updater/context.h"

namespace tavro::updater {

// Installs `staged` as `target`, tidies up (quarantine attribute, `oldapp` when
// it is another bundle, the marker) and, unless quiet, starts the new
// application, trying up to the configured number of times. Returns 0 when the
// new bundle is in place (started or not), 1 when it could not be put in place
// (then the old bundle is restored when it can be, the staged copy removed and
// the update given up).
int swap_in(Context& context, const std::string& staged, const std::string& target,
            const std::string& oldapp);

// True iff `path` is the installed bundle `target` (same text, or the same
// folder by device and inode once links are followed), or holds it, or lies
// inside it: removing or exchanging it would destroy the installed bundle.
// With no bundle at `target` yet, a folder that would hold it counts too.
bool overlaps_installed(const std::string& path, const std::string& target);

}  // namespace tavro::updater
