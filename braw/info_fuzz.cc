// Fuzz target for tavro-braw's info path: the input is a clip file, opened through
// the stand-in SDK (loaded at run time, as the tool loads it) and turned into the
// clip information object, which must always be one well-formed JSON object.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BlackmagicRawAPI.h"
#include "braw/info.h"
#include "braw/sdk.h"

namespace {

// A strict reader of the JSON the tool writes: true when `text` is one object
// (strings, numbers, true, false, null and objects inside) and nothing else.
class JsonCheck {
 public:
  explicit JsonCheck(const std::string& text) : s_(text) {}
  bool object_only() { return object() && at_ == s_.size(); }

 private:
  bool eat(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool word(const char* w) {
    const std::string v(w);
    if (s_.compare(at_, v.size(), v) != 0) return false;
    at_ += v.size();
    return true;
  }
  bool digits() {
    const size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > from;
  }
  bool number() {
    eat('-');
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (at_ >= s_.size()) return false;
        const char e = s_[at_++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++at_) {
            if (at_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_]))) return false;
          }
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return false;
        }
      }
    }
    return false;
  }
  bool value() {
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '"') return string();
    if (c == '{') return object();
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return number();
  }
  bool object() {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      if (!string() || !eat(':') || !value()) return false;
    } while (eat(','));
    return eat('}');
  }

  const std::string& s_;
  size_t at_ = 0;
};

struct Sdk {
  ~Sdk() {
    if (fd >= 0) close(fd);
  }
  braw::Ref<IBlackmagicRawFactory> factory;
  int fd = -1;
  std::string path;
};

Sdk* g_sdk = nullptr;

void stop() {
  delete g_sdk;
  g_sdk = nullptr;
}

Sdk* start() {
  // A codec runs worker threads, and the leak check (after any input that allocated
  // more than it freed, and at exit) cannot stop and look through threads that use the
  // library's thread-local storage: it may crash. So each input gets a codec of its own
  // with one worker, ended before the input is done.
  setenv("TAVRO_BRAWSDK_THREADS", "1", 0);
  auto* sdk = g_sdk = new Sdk;
  std::atexit(stop);
  const braw::OwnedString folder = braw::make_string(TAVRO_BRAW_FRAMEWORKS);
  *sdk->factory.out() = CreateBlackmagicRawFactoryInstanceFromPath(folder.get());
  if (!sdk->factory) {
    std::fprintf(stderr, "braw_info_fuzz: no SDK in %s\n", TAVRO_BRAW_FRAMEWORKS);
    std::abort();
  }
  sdk->fd = memfd_create("clip", 0);
  if (sdk->fd < 0) std::abort();
  sdk->path = "/proc/self/fd/" + std::to_string(sdk->fd);
  return sdk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sdk* sdk = start();
  if (ftruncate(sdk->fd, 0) != 0 ||
      pwrite(sdk->fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return 0;
  }
  braw::Ref<IBlackmagicRaw> codec;  // released after the clip: declared first
  if (sdk->factory->CreateCodec(codec.out()) != S_OK || !codec) std::abort();
  braw::Ref<IBlackmagicRawClip> clip;
  const braw::OwnedString path = braw::make_string(sdk->path.c_str());
  if (codec->OpenClip(path.get(), clip.out()) != S_OK || !clip) return 0;
  const std::string object = braw::info_object(clip.get());
  if (!JsonCheck(object).object_only()) {
    std::fprintf(stderr, "not one JSON object: %s\n", object.c_str());
    __builtin_trap();
  }
  return 0;
}
