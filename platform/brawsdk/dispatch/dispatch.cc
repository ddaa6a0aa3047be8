// The dispatch layer programs compile in: finds the SDK library in a folder the
// caller names, loads it once for the whole process and forwards to it.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "BlackmagicRawAPI.h"

namespace {

// The loaded library's entry points. Written once, under g_load_mutex, before
// g_loaded is set; read freely after g_loaded is seen set.
struct Library {
  BrawCreateFactoryFn create_factory = nullptr;
  BrawVariantFn variant_init = nullptr;
  BrawVariantFn variant_clear = nullptr;
  BrawSafeArrayCreateFn safe_array_create = nullptr;
  BrawSafeArrayDestroyFn safe_array_destroy = nullptr;
};

std::mutex g_load_mutex;
Library g_library;
std::atomic<bool> g_loaded{false};

template <typename Fn>
bool look_up(void* handle, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(dlsym(handle, name));
  return *out != nullptr;
}

// Loads <folder>/BlackmagicRawAPI.framework/BlackmagicRawAPI unless a library is
// loaded already. True when one is loaded on return.
bool load(CFStringRef folder) {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (g_loaded.load(std::memory_order_relaxed)) return true;
  const char* text = CFStringGetCStringPtr(folder, kCFStringEncodingUTF8);
  if (text == nullptr) return false;
  std::string path = text;
  if (!path.empty() && path.back() != '/') path += '/';
  path += BRAW_LIBRARY_FILE;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  Library lib;
  if (!look_up(handle, "CreateBlackmagicRawFactoryInstance", &lib.create_factory) ||
      !look_up(handle, "VariantInit", &lib.variant_init) ||
      !look_up(handle, "VariantClear", &lib.variant_clear) ||
      !look_up(handle, "SafeArrayCreate", &lib.safe_array_create) ||
      !look_up(handle, "SafeArrayDestroy", &lib.safe_array_destroy)) {
    dlclose(handle);
    return false;
  }
  // The handle is kept for the life of the process: factories and their objects
  // point into the library.
  g_library = lib;
  g_loaded.store(true, std::memory_order_release);
  return true;
}

const Library* loaded() {
  return g_loaded.load(std::memory_order_acquire) ? &g_library : nullptr;
}

}  // namespace

extern "C" {

IBlackmagicRawFactory* CreateBlackmagicRawFactoryInstanceFromPath(CFStringRef loadPath) {
  if (!load(loadPath)) return nullptr;
  return g_library.create_factory();
}

HRESULT VariantInit(Variant* variant) {
  const Library* lib = loaded();
  return lib != nullptr ? lib->variant_init(variant) : E_FAIL;
}

HRESULT VariantClear(Variant* variant) {
  const Library* lib = loaded();
  return lib != nullptr ? lib->variant_clear(variant) : E_FAIL;
}

SafeArray* SafeArrayCreate(BlackmagicRawVariantType elementType, uint32_t count) {
  const Library* lib = loaded();
  return lib != nullptr ? lib->safe_array_create(elementType, count) : nullptr;
}

HRESULT SafeArrayDestroy(SafeArray* array) {
  const Library* lib = loaded();
  return lib != nullptr ? lib->safe_array_destroy(array) : E_FAIL;
}

}  // extern "C"
