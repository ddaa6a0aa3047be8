// Finding the Blackmagic RAW framework folder. The tool does not link the
// library: it searches a fixed list of folders at run time for one holding
// "BlackmagicRawAPI.framework" and hands that folder to the dispatch layer.
#ifndef TAVRO_BRAW_LIBRARY_SEARCH_H_
#define TAVRO_BRAW_LIBRARY_SEARCH_H_

#include <optional>
#include <string>
#include <vector>

namespace braw {

inline constexpr char kPlayerFrameworks[] =
    "/Applications/Blackmagic RAW/Blackmagic RAW Player.app/Contents/Frameworks";
inline constexpr char kResolveFrameworks[] =
    "/Applications/DaVinci Resolve/DaVinci Resolve.app/Contents/Frameworks";

// The folders searched, in order: `env_lib` (TAVRO_BRAW_LIB, null when unset);
// when `exe_path` is known, the executable's folder (its path up to the last
// "/", the whole path when there is none), that folder followed by
// "/../Frameworks" and by "/Frameworks"; then the Blackmagic RAW Player's and
// DaVinci Resolve's framework folders. Empty entries are kept; the search skips
// them.
std::vector<std::string> library_candidates(const char* env_lib, const char* exe_path);

// The first non-empty candidate for which "<candidate>/BlackmagicRawAPI.framework"
// exists (any kind of file system object).
std::optional<std::string> find_library_folder(const std::vector<std::string>& candidates);

// This program's own path (/proc/self/exe), or nullopt when it cannot be read
// into a 4,096-byte buffer.
std::optional<std::string> executable_path();

}  // namespace braw

#endif  // TAVRO_BRAW_LIBRARY_SEARCH_H_
