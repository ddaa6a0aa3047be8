// The stop file the Stop button leaves for the host.
#pragma once

#include <string>

namespace tavro::shield {

// Makes `path` a file holding exactly the four bytes "stop", replacing any
// file there, with default permissions. Returns false when it could not be
// written; the caller does not report it.
bool writeStopFile(const std::string& path);

}  // namespace tavro::shield
