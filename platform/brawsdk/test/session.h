// What the stand-in's tests share: loading the library through the dispatch layer,
// owning references, and a callback that carries frames through read and decode.
#ifndef BRAWSDK_TEST_SESSION_H_
#define BRAWSDK_TEST_SESSION_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BlackmagicRawAPI.h"
#include "FrameCallback.h"

namespace brawsdk_test {

// One reference, released when it goes.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A CFStringRef owned by the test.
class Text {
 public:
  explicit Text(const std::string& s) : s_(CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8)) {}
  ~Text() { CFRelease(s_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  CFStringRef get() const { return s_; }

 private:
  CFStringRef s_;
};

// The text of a string the test does not own ("" for NULL).
std::string text_of(CFStringRef s);

// Sets environment variables for the life of the object.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, std::string>> vars);
  ~Env();

 private:
  std::vector<std::string> names_;
};

// A factory from the build's framework folder (the library loads on first use).
IBlackmagicRawFactory* make_factory();

// Factory, codec and clip of one opened clip; empty members when a step failed.
struct Opened {
  Ref<IBlackmagicRawFactory> factory;
  Ref<IBlackmagicRaw> codec;
  Ref<IBlackmagicRawClip> clip;
  HRESULT open_status = E_FAIL;
};
void open(const std::string& path, Opened* out);

// One finished frame as a callback saw it.
struct Result {
  HRESULT read = E_FAIL;     // ReadComplete's result
  HRESULT process = E_FAIL;  // ProcessComplete's result (E_FAIL when never reached)
  bool processed = false;    // ProcessComplete ran
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// Reads then decodes every frame it is handed, recording each frame's results and
// the order frames finished in. Safe to be called from several threads at once.
class Collector final : public FrameCallback {
 public:
  uint32_t scale = blackmagicRawResolutionScaleFull;
  uint32_t format = blackmagicRawResourceFormatRGBAU8;
  IBlackmagicRawClipProcessingAttributes* attributes = nullptr;
  // Called at the start of every ProcessComplete, before anything is recorded.
  std::function<void(uint64_t frame)> on_process;

  HRESULT QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  void ReadComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawFrame* frame) override;
  void ProcessComplete(IBlackmagicRawJob* job, HRESULT result,
                       IBlackmagicRawProcessedImage* image) override;
  virtual ~Collector() = default;

  // Creates and submits a read job for `frame`; the job's status.
  HRESULT submit(IBlackmagicRawClip* clip, uint64_t frame);

  std::map<uint64_t, Result> results() const;
  std::vector<uint64_t> finish_order() const;
  size_t finished() const;

 private:
  void finish(uint64_t frame, const Result& r);
  mutable std::mutex mutex_;
  std::map<uint64_t, Result> results_;   // guarded by mutex_
  std::vector<uint64_t> order_;          // guarded by mutex_
};

}  // namespace brawsdk_test

#endif  // BRAWSDK_TEST_SESSION_H_
