#include "crm/sdk_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "CrmSdk.h"

namespace crm {

namespace {

constexpr size_t kPathBuffer = 4096;
constexpr int kErrorBuffer = 512;

// The executable's own path, or false when it cannot be had whole in kPathBuffer bytes.
bool executable_path(char (&path)[kPathBuffer]) {
  const ssize_t n = readlink("/proc/self/exe", path, kPathBuffer);
  if (n <= 0 || static_cast<size_t>(n) >= kPathBuffer) return false;
  path[n] = '\0';
  return true;
}

}  // namespace

std::vector<std::string> lut_candidates(const char* env_luts, const char* exe_path) {
  std::vector<std::string> candidates;
  if (env_luts != nullptr) candidates.emplace_back(env_luts);
  if (exe_path != nullptr) {
    std::string folder = exe_path;
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos) folder.resize(slash);
    candidates.push_back(folder + "/../Frameworks");
    candidates.push_back(folder + "/../Resources");
    candidates.push_back(folder);
  }
  return candidates;
}

std::optional<std::string> find_lut_folder(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    struct stat st;
    const std::string luts = candidate + "/CanonLUTs";
    if (stat(luts.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

int init_sdk() {
  const int32_t status = CrmInitializeSDKWithDevice(1, nullptr);
  if (status != 0) {
    char text[kErrorBuffer] = {};
    CrmGetLastError(text, kErrorBuffer);
    text[kErrorBuffer - 1] = '\0';
    std::fprintf(stderr, "tavro-crm: Canon's library would not start (%x %s)\n",
                 static_cast<unsigned>(status), text);
    return 3;
  }
  char exe[kPathBuffer];
  const bool have_exe = executable_path(exe);
  const std::optional<std::string> folder =
      find_lut_folder(lut_candidates(std::getenv("TAVRO_CRM_LUTS"), have_exe ? exe : nullptr));
  if (folder) CrmSetLUTsDirectory(folder->c_str(), 1);
  return 0;
}

int Session::open(const char* clip) {
  const int started = init_sdk();
  if (started != 0) return started;
  shutdown_.started = true;
  if (!reader.open(clip)) {
    std::fprintf(stderr, "tavro-crm: could not open %s\n", clip);
    return 4;
  }
  return 0;
}

Session::Shutdown::~Shutdown() {
  if (started) CrmTerminateSDK();
}

}  // namespace crm
