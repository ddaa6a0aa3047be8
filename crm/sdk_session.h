// The Canon SDK session: start-up with the look-up table folder, and shutdown.
//
// init_sdk runs on the main thread, once per run, before any clip is opened. Every
// path that got 0 from it must call CrmTerminateSDK exactly once before exiting;
// SdkShutdown does that at the end of its scope.
#ifndef TAVRO_CRM_SDK_SESSION_H_
#define TAVRO_CRM_SDK_SESSION_H_

#include <optional>
#include <string>
#include <vector>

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

// Shuts the SDK down when it leaves scope, unless the start failed.
class SdkShutdown {
 public:
  explicit SdkShutdown(bool started) : started_(started) {}
  ~SdkShutdown();
  SdkShutdown(const SdkShutdown&) = delete;
  SdkShutdown& operator=(const SdkShutdown&) = delete;

 private:
  bool started_;
};

}  // namespace crm

#endif  // TAVRO_CRM_SDK_SESSION_H_
