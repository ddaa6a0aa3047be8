/*
 * Takes each frame through a read job and then a decode job, and records one result when that
 * chain ends. submit() starts the read, ReadComplete() starts the decode, and ProcessComplete() or
 * a failure in ReadComplete() ends in finish(). A heap cell holding the frame number passes from
 * job to job, and the step that ends the chain deletes it.
 */
#include "session.h"

#include <cstring>

namespace brawsdk_test {

std::string text_of(CFStringRef s) {
  if (s == nullptr) return "";
  const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
  return std::string(p, s->size);
}

Env::Env(std::initializer_list<std::pair<const char*, std::string>> vars) {
  for (const auto& [name, value] : vars) {
    setenv(name, value.c_str(), 1);
    names_.push_back(name);
  }
}

Env::~Env() {
  for (const std::string& name : names_) unsetenv(name.c_str());
}

IBlackmagicRawFactory* make_factory() {
  Text folder(BRAWSDK_FRAMEWORKS_DIR);
  return CreateBlackmagicRawFactoryInstanceFromPath(folder.get());
}

void open(const std::string& path, Opened* out) {
  *out->factory.out() = make_factory();
  // On an early return open_status keeps its earlier value, E_FAIL in a fresh Opened.
  if (!out->factory || out->factory->CreateCodec(out->codec.out()) != S_OK) return;
  Text name(path);
  out->open_status = out->codec->OpenClip(name.get(), out->clip.out());
}

// The frame number travels as the jobs' user data, as a heap cell.
HRESULT Collector::submit(IBlackmagicRawClip* clip, uint64_t frame) {
  IBlackmagicRawJob* job = nullptr;
  HRESULT hr = clip->CreateJobReadFrame(frame, &job);
  if (hr != S_OK) return hr;
  auto* tag = new uint64_t(frame);
  job->SetUserData(tag);
  hr = job->Submit();
  // A refused job leaves no entry in results(). After a successful Submit the callbacks free both
  // cell and job.
  if (hr != S_OK) {
    delete tag;
    job->Release();
  }
  return hr;
}

void Collector::ReadComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawFrame* frame) {
  void* user = nullptr;
  job->GetUserData(&user);
  auto* tag = static_cast<uint64_t*>(user);
  Result r;
  r.read = result;
  if (result == S_OK && frame->SetResourceFormat(format) == S_OK &&
      frame->SetResolutionScale(scale) == S_OK) {
    IBlackmagicRawJob* decode = nullptr;
    if (frame->CreateJobDecodeAndProcessFrame(attributes, nullptr, &decode) == S_OK) {
      decode->SetUserData(tag);
      // From here the cell belongs to the decode job; ProcessComplete may already have deleted it.
      if (decode->Submit() == S_OK) {
        job->Release();
        return;
      }
      decode->Release();
    }
  }
  // The read or the decode's setup failed, so process stays E_FAIL and processed false.
  finish(*tag, r);
  delete tag;
  job->Release();
}

void Collector::ProcessComplete(IBlackmagicRawJob* job, HRESULT result,
                                IBlackmagicRawProcessedImage* image) {
  void* user = nullptr;
  job->GetUserData(&user);
  auto* tag = static_cast<uint64_t*>(user);
  // Runs without mutex_ held, so the hook may call results() or finished().
  if (on_process) on_process(*tag);
  Result r;
  r.read = S_OK;
  r.process = result;
  r.processed = true;
  if (result == S_OK && image != nullptr) {
    image->GetWidth(&r.width);
    image->GetHeight(&r.height);
    void* pixels = nullptr;
    image->GetResource(&pixels);
    if (pixels != nullptr) {
      const auto* p = static_cast<const uint8_t*>(pixels);
      // Four bytes per pixel: 1920 x 1080 copies 8,294,400 bytes. The cast makes the product
      // size_t.
      r.pixels.assign(p, p + size_t(r.width) * r.height * 4);
    }
  }
  finish(*tag, r);
  delete tag;
  job->Release();
}

void Collector::finish(uint64_t frame, const Result& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A frame finished twice keeps its last result but appears twice in order_, so finished() counts
  // completions.
  results_[frame] = r;
  order_.push_back(frame);
}

std::map<uint64_t, Result> Collector::results() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return results_;
}

std::vector<uint64_t> Collector::finish_order() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_;
}

size_t Collector::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_.size();
}

}  // namespace brawsdk_test
