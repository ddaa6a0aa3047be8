// The Canon SDK session: start-up with the look-up table folder, and shutdown.
//
// init_sdk runs on the main thread, once per run, before any clip is opened. Every
// path that got 0 from it must call CrmTerminateSDK exactly once before exiting;
// Session does that when it is destroyed.
#ifndef TAVRO_CRM_SDK_SESSION_H_
#define TAVRO_CRM_SDK_SESSION_H_

#include <optional>
#include <string>
#include <vector>

#include "crm/reader.h"

namespace crm {

// Starts the SDK and hands it the look-up table folder, if one is found. Returns 0, or
// 3 after printing "tavro-crm: Canon's library would not start (%x %s)\n".
int init_sdk();

// The folders searched for a "CanonLUTs" folder, in order: `env_luts` (the value of
// TAVRO_CRM_LUTS, when set), then, when `exe_path` is known, the executable's folder
// followed by "/../Frameworks", by "/../Resources", and the folder itself.
std::vector<std::string> lut_candidates(const char* env_luts, const char* exe_path);

// The first candidate holding a "CanonLUTs" directory; the candidate itself is what the
// SDK is given, not its "CanonLUTs" folder.
std::optional<std::string> find_lut_folder(const std::vector<std::string>& candidates);

// The SDK session and the main thread's Reader of one run. Torn down in reverse order
// of creation: the Reader, then the SDK (once, and only when it started).
class Session {
 private:
  // Shuts the SDK down if it started; declared before `reader`, so it runs after the
  // Reader is destroyed.
  struct Shutdown {
    bool started = false;
    ~Shutdown();
  };
  Shutdown shutdown_;

 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // init_sdk, then opens `clip` with the main thread's Reader. Returns 0, or the exit
  // status after printing its message: 3 (the SDK would not start) or 4
  // ("tavro-crm: could not open %s\n").
  int open(const char* clip);

  Reader reader;
};

}  // namespace crm

#endif  // TAVRO_CRM_SDK_SESSION_H_
