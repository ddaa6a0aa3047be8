// The stand-in's objects: factory, codec, clip and its extended and audio
// interfaces, metadata iterator, processing attributes, jobs, frames and processed
// images, and the entry points the dispatch layer looks up.
#include <dlfcn.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "BlackmagicRawAPI.h"
#include "clip_file.h"
#include "control.h"
#include "engine.h"
#include "picture.h"
#include "variant.h"

namespace brawsdk {

namespace {

bool same_id(const BrawInterfaceId& a, const BrawInterfaceId& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// Writes ten characters and a terminator, so S_OK becomes "0x00000000"; the callers' 16-byte
// buffers leave room to spare. The buffer itself is returned, which lets the call sit inside a
// trace's argument list, but the text lasts only as long as the caller's array.
const char* hr_text(HRESULT hr, char* buffer) {
  std::snprintf(buffer, 16, "0x%08" PRIx32, static_cast<uint32_t>(hr));
  return buffer;
}

// Traces one line ending in " status=0x<hr>": TRACE_STATUS(path, hr, "what x=%d", x).
#define TRACE_STATUS(path, hr, format, ...)                                   \
  do {                                                                        \
    char hr_buffer_[16];                                                      \
    trace(path, format " status=%s", ##__VA_ARGS__, hr_text(hr, hr_buffer_)); \
  } while (0)

// Reference counting shared by every object; the last Release deletes it (objects
// that appear in the trace say so in their destructors).
template <typename Interface>
class Object : public Interface {
 public:
  // Relaxed order is enough here: whoever adds a reference already holds one, so the object cannot
  // be going away, and the count itself guards no other data.
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // fetch_sub gives the count before the subtraction, so the holder that finds 1 gets left == 0
  // and deletes. The acquire and release ordering makes what other threads wrote before their own
  // Release visible to the destructor. The count is returned from a local because the object may
  // be gone by then.
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  Object() = default;
  virtual ~Object() = default;

  // QueryInterface for an object with one interface besides IUnknown.
  HRESULT answer(REFIID iid, const BrawInterfaceId& own, void** out) {
    if (out == nullptr) return E_POINTER;
    if (same_id(iid, own) || same_id(iid, IID_IUnknown)) {
      // The caller receives a counted reference of its own and has to Release it. Asking for
      // IUnknown gives the same pointer as asking for the interface itself.
      AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 private:
  // Starts at one: the reference belongs to whoever wrote `new`, so a freshly made object is
  // handed out through an out parameter without a further AddRef.
  std::atomic<ULONG> refs_{1};
};

// What every object of one opened clip shares.
struct ClipData {
  FileSource source;
  // Filled once by OpenClip before the Clip exists and only read after that, which is why jobs on
  // worker threads and the clip's interfaces use it without a lock.
  ClipInfo info;
  // A share of the codec's engine, so the switches and the trace path stay readable for clips,
  // frames and jobs that outlive the codec object.
  std::shared_ptr<Engine> engine;
  std::mutex refused_mutex;
  // Frames whose one-time refusal has been spent. It belongs to this opening of the clip: opening
  // the same file again starts with an empty set.
  std::set<uint64_t> refused_once;  // guarded by refused_mutex

  const Switches& switches() const { return engine->switches(); }
  const std::string& trace_path() const { return engine->trace_path(); }
};

// ---- processing attributes ----

class ClipAttributes final : public Object<IBlackmagicRawClipProcessingAttributes> {
 public:
  explicit ClipAttributes(std::shared_ptr<ClipData> clip) : clip_(std::move(clip)) {}
  ~ClipAttributes() override { trace(clip_->trace_path(), "release attributes"); }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return answer(iid, IID_IBlackmagicRawClipProcessingAttributes, out);
  }

  // Answers for two attributes: the gamma, which can be changed, and a fixed gamut name. The gamma
  // is copied under the lock and the variant is built after it is released, so no string is made
  // while mutex_ is held.
  HRESULT GetClipAttribute(BlackmagicRawClipProcessingAttribute attribute,
                           Variant* value) override {
    if (value == nullptr) return E_POINTER;
    std::string text;
    if (attribute == blackmagicRawClipProcessingAttributeGamma) {
      std::lock_guard<std::mutex> lock(mutex_);
      text = gamma_;
    } else if (attribute == blackmagicRawClipProcessingAttributeGamut) {
      text = "Blackmagic Wide Gamut Gen 4";
    } else {
      return E_INVALIDARG;
    }
    return variant_set_text(value, text) ? S_OK : E_OUTOFMEMORY;
  }

  // Accepts only a gamma given as a string that parse_gamma knows; anything else, the gamut
  // included, gets E_INVALIDARG and leaves the stored gamma alone. A null value is refused too,
  // and traced as type 0.
  HRESULT SetClipAttribute(BlackmagicRawClipProcessingAttribute attribute,
                           Variant* value) override {
    HRESULT hr = E_INVALIDARG;
    std::string text;
    Gamma gamma;
    if (value != nullptr && value->vt == blackmagicRawVariantTypeString) {
      const char* p = CFStringGetCStringPtr(value->bstrVal, kCFStringEncodingUTF8);
      if (p != nullptr) text = p;
    }
    if (attribute == blackmagicRawClipProcessingAttributeGamma && value != nullptr &&
        value->vt == blackmagicRawVariantTypeString && parse_gamma(text, &gamma)) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The name is kept rather than the parsed enum, since GetClipAttribute has to return text.
      // As only names that parse get here, gamma_of can turn the stored one back into a Gamma.
      gamma_ = text;
      hr = S_OK;
    }
    TRACE_STATUS(clip_->trace_path(), hr, "set-attribute attribute=%s type=%u value=%s",
                 fourcc_text(attribute).c_str(), value != nullptr ? value->vt : 0u,
                 text.c_str());
    return hr;
  }

 private:
  std::shared_ptr<ClipData> clip_;
  std::mutex mutex_;
  std::string gamma_ = kGammaFilm;  // the clip's own look; guarded by mutex_
};

// The gamma a decode job applies: the attributes' when given, else the clip's own.
Gamma gamma_of(IBlackmagicRawClipProcessingAttributes* attributes) {
  // Film is the result for null attributes, for a failed query and for a value that is not a
  // string, matching the gamma a new ClipAttributes starts with.
  Gamma gamma = Gamma::kFilm;
  if (attributes == nullptr) return gamma;
  Variant v;
  variant_init(&v);
  // Goes through the public interface instead of reaching into ClipAttributes, so it depends on
  // nothing but what the attributes object answers.
  if (attributes->GetClipAttribute(blackmagicRawClipProcessingAttributeGamma, &v) == S_OK &&
      v.vt == blackmagicRawVariantTypeString) {
    const char* text = CFStringGetCStringPtr(v.bstrVal, kCFStringEncodingUTF8);
    if (text != nullptr) parse_gamma(text, &gamma);
  }
  // Runs on both the success and the failure path, which is why v is initialised before the query.
  // It must come after parse_gamma, because `text` points into the string the variant holds.
  variant_clear(&v);
  return gamma;
}


// ---- jobs, frames, images ----

class Job : public Object<IBlackmagicRawJob>, public EngineJob {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return answer(iid, IID_IBlackmagicRawJob, out);
  }
  // Hands the job to the engine, at most once in its life. The three refusals, a repeated submit,
  // a switch that refuses this frame and an engine that does not take the job, all fall through to
  // the trace at the end; an accepted job is traced through the callback given to the engine.
  HRESULT Submit() override {
    HRESULT hr = S_OK;
    // Captures by reference, so it reports the value hr has when it is called: still S_OK when the
    // engine calls it during submit, and the error when it is called below.
    const auto traced = [&] {
      TRACE_STATUS(clip_->trace_path(), hr, "%s-submit frame=%" PRIu64, kind(), frame_);
    };
    // The exchange lets just one of several competing callers through. The flag is never cleared,
    // so a job refused on its first Submit answers E_UNEXPECTED on the second; a retry needs a new
    // job.
    if (submitted_.exchange(true)) {
      hr = E_UNEXPECTED;
    } else if (refused()) {
      hr = E_FAIL;
    } else if (clip_->engine->submit(this, traced)) {
      return S_OK;  // traced before the job could start
    } else {
      hr = E_FAIL;
    }
    traced();
    return hr;
  }
  HRESULT Abort() override { return E_NOTIMPL; }
  HRESULT SetUserData(void* user_data) override {
    // Atomic because the program may set the pointer on one thread and read it in a callback on
    // another. It is only stored and returned: the job neither frees nor follows it.
    user_data_.store(user_data);
    return S_OK;
  }
  HRESULT GetUserData(void** user_data) override {
    if (user_data == nullptr) return E_POINTER;
    *user_data = user_data_.load();
    return S_OK;
  }
  // The engine knows the job only as an EngineJob; these two forward to the same count the program
  // uses, so the job lives until both sides have let go.
  void add_ref() override { AddRef(); }
  void release() override { Release(); }

 protected:
  Job(std::shared_ptr<ClipData> clip, uint64_t frame) : clip_(std::move(clip)), frame_(frame) {}
  virtual const char* kind() const = 0;
  virtual bool refused() const = 0;

  // Keeps the file, the tables and the engine alive for a job whose Clip the program has already
  // released.
  const std::shared_ptr<ClipData> clip_;
  const uint64_t frame_;

 private:
  std::atomic<bool> submitted_{false};
  std::atomic<void*> user_data_{nullptr};
};

// Owns one decoded picture and lends out its pixels. The pointer from GetResource is valid only
// while the image is referenced, so a program that keeps the pixels past the callback has to
// AddRef the image first. An image made from an empty picture reports 0 x 0, 0 bytes and a null
// resource, each with S_OK.
class ProcessedImage final : public Object<IBlackmagicRawProcessedImage> {
 public:
  ProcessedImage(DecodedPicture picture, uint32_t format)
      : picture_(std::move(picture)), format_(format) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return answer(iid, IID_IBlackmagicRawProcessedImage, out);
  }
  HRESULT GetWidth(uint32_t* width) override { return put(width, picture_.width); }
  HRESULT GetHeight(uint32_t* height) override { return put(height, picture_.height); }
  HRESULT GetResource(void** resource) override {
    if (resource == nullptr) return E_POINTER;
    *resource = picture_.pixels.get();
    return S_OK;
  }
  HRESULT GetResourceFormat(BlackmagicRawResourceFormat* format) override {
    return put(format, format_);
  }
  HRESULT GetResourceSizeBytes(uint32_t* size) override {
    // Four bytes a pixel with no padding between rows: a 1920 x 1080 picture gives 1920 * 1080 * 4
    // = 8294400.
    return put(size, static_cast<uint32_t>(picture_.size()));
  }

 private:
  static HRESULT put(uint32_t* out, uint32_t value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  DecodedPicture picture_;
  const uint32_t format_;
};

// Decodes one frame's JPEG on a worker. Scale, format and gamma are fixed when the job is made, so
// changing the frame or the attributes afterwards does not affect a job already created. run
// leaves its result in image_, and the completion it returns reports that to the program's
// callback.
class DecodeJob final : public Job {
 public:
  DecodeJob(std::shared_ptr<ClipData> clip, uint64_t frame, std::shared_ptr<const Picture> jpeg,
            uint32_t scale, uint32_t format, Gamma gamma)
      : Job(std::move(clip), frame), jpeg_(std::move(jpeg)), scale_(scale), format_(format),
        gamma_(gamma) {}
  ~DecodeJob() override {
    // Drops only the job's own reference; an image the program has called AddRef on outlives the
    // job.
    if (image_ != nullptr) image_->Release();
  }

  // Ends in one of three ways: an error with no image, S_OK with an empty image for frames listed
  // in empty_frames, or S_OK with the decoded picture. fail_frames is tested first, so a frame in
  // both lists fails.
  Completion run(WorkerContext& context) override {
    const Switches& s = clip_->switches();
    HRESULT result = S_OK;
    std::string why;
    if (s.fail_frames.contains(frame_)) {
      result = E_FAIL;
      why = "failed on purpose";
    } else if (s.empty_frames.contains(frame_)) {
      image_ = new ProcessedImage(DecodedPicture{}, format_);
    } else {
      DecodedPicture picture;
      // The clip's full width and height are passed, not the scaled ones: the decoder checks the
      // JPEG against them and works out the scaled size from scale_ itself.
      if (context.decoder.decode(jpeg_->data.get(), jpeg_->size, clip_->info.width,
                                 clip_->info.height, scale_, format_, gamma_, &picture, &why)) {
        image_ = new ProcessedImage(std::move(picture), format_);
      } else {
        result = E_FAIL;
      }
    }
    // Gives up the compressed bytes now, as the job may be kept long after decoding. The Frame
    // holds its own share, so further decode jobs can still be made from it.
    jpeg_.reset();
    Completion c;
    c.frame = frame_;
    c.holdable = true;
    // Holds a bare pointer to the job, so the job has to stay referenced until this has been
    // called. `result` and `why` are copied because run's locals are gone by then.
    c.call = [this, result, why](IBlackmagicRawCallback* callback) {
      uint32_t w = 0, h = 0;
      if (image_ != nullptr) {
        image_->GetWidth(&w);
        image_->GetHeight(&h);
      }
      char hr_buffer[16];
      trace(clip_->trace_path(), "process-complete frame=%" PRIu64 " result=%s size=%ux%u%s%s",
            frame_, hr_text(result, hr_buffer), w, h, why.empty() ? "" : " why=", why.c_str());
      // The image is lent for the length of the call, with no reference added for the program.
      // After a failed decode it is null.
      if (callback != nullptr) callback->ProcessComplete(this, result, image_);
    };
    return c;
  }

 protected:
  const char* kind() const override { return "decode-job"; }
  bool refused() const override { return clip_->switches().refuse_decode_submit.contains(frame_); }

 private:
  std::shared_ptr<const Picture> jpeg_;  // dropped once decoded
  const uint32_t scale_;
  const uint32_t format_;
  const Gamma gamma_;
  ProcessedImage* image_ = nullptr;  // written by run, read by the completion after it
};

// A frame as read from the file, still compressed. It holds the scale and format for decode jobs
// yet to be made; CreateJobDecodeAndProcessFrame copies both into the job, so one frame can yield
// several jobs with different settings. The JPEG is shared with those jobs as const data, not
// copied.
class Frame final : public Object<IBlackmagicRawFrame> {
 public:
  Frame(std::shared_ptr<ClipData> clip, uint64_t frame, std::shared_ptr<const Picture> jpeg)
      : clip_(std::move(clip)), frame_(frame), jpeg_(std::move(jpeg)) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    return answer(iid, IID_IBlackmagicRawFrame, out);
  }
  HRESULT GetFrameIndex(uint64_t* index) override {
    if (index == nullptr) return E_POINTER;
    *index = frame_;
    return S_OK;
  }
  HRESULT GetTimecode(CFStringRef* timecode) override {
    // frame_ indexes the table unchecked here: CreateJobReadFrame has already turned away numbers
    // past the end, and frames come only from the jobs it makes.
    if (timecode == nullptr) return E_POINTER;
    *timecode = make_string(
        timecode_text(clip_->info.frames[frame_].timecode, clip_->info.drop_frame));
    return *timecode != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT SetResolutionScale(BlackmagicRawResolutionScale scale) override {
    // scale_divisor returns 0 for a code it does not know, which makes it the validity test; a
    // refused code leaves the previous scale in force.
    const HRESULT hr = scale_divisor(scale) != 0 ? S_OK : E_INVALIDARG;
    if (hr == S_OK) scale_.store(scale);
    TRACE_STATUS(clip_->trace_path(), hr, "set-resolution-scale frame=%" PRIu64 " scale=%s",
                 frame_, fourcc_text(scale).c_str());
    return hr;
  }
  HRESULT GetResolutionScale(BlackmagicRawResolutionScale* scale) override {
    if (scale == nullptr) return E_POINTER;
    *scale = scale_.load();
    return S_OK;
  }
  HRESULT SetResourceFormat(BlackmagicRawResourceFormat format) override {
    HRESULT hr = S_OK;
    // The format is checked before the switch, so an unknown code gives E_INVALIDARG even for a
    // frame in refuse_rgba. With RGBA refused by E_FAIL, the earlier format stays and BGRA can
    // still be chosen.
    if (format != blackmagicRawResourceFormatRGBAU8 && format != blackmagicRawResourceFormatBGRAU8) {
      hr = E_INVALIDARG;
    } else if (format == blackmagicRawResourceFormatRGBAU8 &&
               clip_->switches().refuse_rgba.contains(frame_)) {
      hr = E_FAIL;
    } else {
      format_.store(format);
    }
    TRACE_STATUS(clip_->trace_path(), hr, "set-resource-format frame=%" PRIu64 " format=%s",
                 frame_, fourcc_text(format).c_str());
    return hr;
  }
  HRESULT GetResourceFormat(BlackmagicRawResourceFormat* format) override {
    if (format == nullptr) return E_POINTER;
    *format = format_.load();
    return S_OK;
  }
  // The frame processing attributes are ignored. The gamma is looked up here, at creation, and not
  // when the job runs, so the program may change or release its clip attributes as soon as this
  // returns.
  HRESULT CreateJobDecodeAndProcessFrame(IBlackmagicRawClipProcessingAttributes* clip_attributes,
                                         IBlackmagicRawFrameProcessingAttributes*,
                                         IBlackmagicRawJob** job) override {
    HRESULT hr = S_OK;
    if (job == nullptr) {
      hr = E_POINTER;
    } else if (clip_->switches().refuse_decode_jobs.contains(frame_)) {
      *job = nullptr;
      hr = E_FAIL;
    } else {
      *job = new DecodeJob(clip_, frame_, jpeg_, scale_.load(), format_.load(),
                           gamma_of(clip_attributes));
    }
    TRACE_STATUS(clip_->trace_path(), hr, "decode-job-create frame=%" PRIu64 " attributes=%s",
                 frame_, clip_attributes != nullptr ? "given" : "clip");
    return hr;
  }

 private:
  const std::shared_ptr<ClipData> clip_;
  const uint64_t frame_;
  const std::shared_ptr<const Picture> jpeg_;
  std::atomic<uint32_t> scale_{blackmagicRawResolutionScaleFull};
  std::atomic<uint32_t> format_{blackmagicRawResourceFormatBGRAU8};
};

// Fetches one frame's compressed picture on a worker and wraps it in a Frame for the callback. No
// pixels are decoded here; that takes a second job made from the Frame.
class ReadJob final : public Job {
 public:
  ReadJob(std::shared_ptr<ClipData> clip, uint64_t frame) : Job(std::move(clip), frame) {}

  Completion run(WorkerContext&) override {
    HRESULT result = E_FAIL;
    Frame* frame = nullptr;
    auto jpeg = std::make_shared<Picture>();
    // The switch is tested first, so a read that is meant to fail never touches the file. Both
    // kinds of failure end the same way: E_FAIL with a null frame.
    if (!clip_->switches().fail_reads.contains(frame_) &&
        read_picture(clip_->source, clip_->info.frames[frame_], jpeg.get())) {
      frame = new Frame(clip_, frame_, std::move(jpeg));
      result = S_OK;
    }
    Completion c;
    c.frame = frame_;
    // Carries the only reference to the new Frame, so it has to be called exactly once: the
    // Release at its end is what balances the `new` in run.
    c.call = [this, result, frame](IBlackmagicRawCallback* callback) {
      char hr_buffer[16];
      trace(clip_->trace_path(), "read-complete frame=%" PRIu64 " result=%s", frame_,
            hr_text(result, hr_buffer));
      if (callback != nullptr) callback->ReadComplete(this, result, frame);
      // Outside the callback test on purpose: with no callback set the frame must still be given
      // up. A program that wants to decode later than ReadComplete has to AddRef the frame during
      // the call.
      if (frame != nullptr) frame->Release();
    };
    return c;
  }

 protected:
  const char* kind() const override { return "read-job"; }
  bool refused() const override { return clip_->switches().refuse_submit.contains(frame_); }
};

// ---- clip and its interfaces ----

class MetadataIterator final : public Object<IBlackmagicRawMetadataIterator> {
 public:
  explicit MetadataIterator(std::shared_ptr<ClipData> clip) : clip_(std::move(clip)) {}
  ~MetadataIterator() override {
    CFRelease(key_);
    trace(clip_->trace_path(), "release metadata-iterator");
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return answer(iid, IID_IBlackmagicRawMetadataIterator, out);
  }
  // Moves on and says whether an entry is there. With two entries the first call gives S_OK, the
  // second S_FALSE, and later calls stay at the end. The iterator starts on the first entry, so a
  // loop has to read before it calls Next.
  HRESULT Next() override {
    // The cached key belongs to the entry being left. Clearing the pointer makes GetKey build the
    // next one, and ends the life of the string it last returned unless the program retained it.
    CFRelease(key_);
    key_ = nullptr;
    if (at_ < entries().size()) ++at_;
    return at_ < entries().size() ? S_OK : S_FALSE;
  }
  HRESULT GetKey(CFStringRef* key) override {
    if (key == nullptr) return E_POINTER;
    *key = nullptr;
    // fail_keys holds positions in the metadata list, not frame numbers. Only the key is withheld:
    // GetData does not look at the switch and still answers for that entry.
    if (at_ >= entries().size() || clip_->switches().fail_keys.contains(at_)) return E_FAIL;
    if (key_ == nullptr) key_ = make_string(entries()[at_].key);
    *key = key_;
    return key_ != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetData(Variant* data) override {
    if (data == nullptr) return E_POINTER;
    if (at_ >= entries().size()) return E_FAIL;
    return variant_from_entry(entries()[at_], data);
  }

 private:
  const std::vector<MetaEntry>& entries() const { return clip_->info.metadata; }
  const std::shared_ptr<ClipData> clip_;
  size_t at_ = 0;
  CFStringRef key_ = nullptr;  // the current entry's key, made on demand
};

// The timecode side of a clip, made afresh by each Clip::QueryInterface that asks for it. It
// shares the ClipData but has its own count, and it answers only for its own interface and
// IUnknown, so there is no way back from it to the Clip.
class ClipEx final : public Object<IBlackmagicRawClipEx> {
 public:
  explicit ClipEx(std::shared_ptr<ClipData> clip) : clip_(std::move(clip)) {}
  ~ClipEx() override { trace(clip_->trace_path(), "release clip-ex"); }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return answer(iid, IID_IBlackmagicRawClipEx, out);
  }
  HRESULT QueryTimecodeInfo(uint32_t* base, bool* drop) override {
    if (base == nullptr || drop == nullptr) return E_POINTER;
    // The base is the rate rounded up to whole frames: 23.976 gives 24, 29.97 gives 30 and 25
    // stays 25. A rate that is zero, negative, not a number or a million and more gives 0, which
    // also keeps the cast to uint32_t within range.
    const float rate = clip_->info.frame_rate;
    *base = rate > 0 && rate < 1e6f ? static_cast<uint32_t>(std::ceil(rate)) : 0;
    *drop = clip_->info.drop_frame;
    trace(clip_->trace_path(), "query-timecode-info drop=%d", *drop ? 1 : 0);
    return S_OK;
  }

 private:
  const std::shared_ptr<ClipData> clip_;
};

// The clip's sound, read straight from the file on the calling thread rather than through a job.
// Clip::QueryInterface creates it only when the clip has sound.
class ClipAudio final : public Object<IBlackmagicRawClipAudio> {
 public:
  explicit ClipAudio(std::shared_ptr<ClipData> clip) : clip_(std::move(clip)) {}
  ~ClipAudio() override { trace(clip_->trace_path(), "release clip-audio"); }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return answer(iid, IID_IBlackmagicRawClipAudio, out);
  }
  HRESULT GetAudioFormat(uint32_t* format) override {
    return put(format, BRAW_FOURCC('p', 'c', 'm', 'l'));
  }
  HRESULT GetAudioBitDepth(uint32_t* bits) override { return put(bits, sound().bits); }
  HRESULT GetAudioChannelCount(uint32_t* n) override { return put(n, sound().channels); }
  HRESULT GetAudioSampleRate(uint32_t* rate) override { return put(rate, sound().rate); }
  HRESULT GetAudioSampleCount(uint64_t* count) override {
    if (count == nullptr) return E_POINTER;
    *count = sound().samples;
    return S_OK;
  }
  // Checks the two counters, leaves the reading to read(), then fills them in. They are written
  // only on S_OK, so after an error they keep whatever the program had in them.
  HRESULT GetAudioSamples(int64_t first, void* buffer, uint32_t buffer_size, uint32_t max_frames,
                          uint32_t* frames_read, uint32_t* bytes_read) override {
    uint32_t frames = 0;
    const HRESULT hr = frames_read == nullptr || bytes_read == nullptr
                           ? E_INVALIDARG
                           : read(first, buffer, buffer_size, max_frames, &frames);
    if (hr == S_OK) {
      *frames_read = frames;
      *bytes_read = frames * sound().block_align();
      if (clip_->switches().audio_overreport && frames != 0) {
        // Claims more than the buffer holds; the bytes written stay inside it.
        *frames_read = max_frames + 1;
        *bytes_read = buffer_size + 4096;
      }
    }
    // Traces the frames really copied, even when audio_overreport has put larger numbers in the
    // program's counters.
    TRACE_STATUS(clip_->trace_path(), hr,
                 "audio-samples first=%" PRId64 " buffer=%u max=%u frames=%u", first,
                 buffer_size, max_frames, frames);
    return hr;
  }

 private:
  const Sound& sound() const { return clip_->info.sound; }
  HRESULT put(uint32_t* out, uint32_t value) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
  }
  HRESULT read(int64_t first, void* buffer, uint32_t buffer_size, uint32_t max_frames,
               uint32_t* frames) {
    const Sound& s = sound();
    const Switches& sw = clip_->switches();
    // A negative start has to be refused before the casts below, which would turn -1 into a huge
    // unsigned position.
    if (buffer == nullptr || first < 0) return E_INVALIDARG;
    if (!s.readable) return E_FAIL;
    if (sw.fail_audio && static_cast<uint64_t>(first) >= sw.fail_audio_from) return E_FAIL;
    const uint64_t at = static_cast<uint64_t>(first);
    // Reading at or past the end is not an error: it gives S_OK with zero frames, which tells a
    // program reading in a loop to stop. This comes before the buffer size test, so even a tiny
    // buffer gets that answer there.
    if (at >= s.samples) return S_OK;
    const uint32_t align = s.block_align();
    if (buffer_size < align) return E_INVALIDARG;
    // The smallest of what was asked for, what is left and what whole frames fit. With 6-byte
    // frames, 100 samples left, a 4096-byte buffer and max 1024, that is min(1024, 100, 682) = 100
    // frames, so 600 bytes are read. The division rounds down, so no frame is ever split.
    uint64_t n = std::min<uint64_t>({max_frames, s.samples - at, buffer_size / align});
    if (!clip_->source.read(s.offset + at * align, buffer, static_cast<size_t>(n * align))) {
      return E_FAIL;
    }
    *frames = static_cast<uint32_t>(n);
    return S_OK;
  }

  const std::shared_ptr<ClipData> clip_;
};

// The program's handle on an opened clip. It answers queries from the tables read at opening,
// makes read jobs, and hands out the other interfaces as separate objects that share its ClipData,
// so each of them may outlive it.
class Clip final : public Object<IBlackmagicRawClip> {
 public:
  explicit Clip(std::shared_ptr<ClipData> clip) : clip_(std::move(clip)) {}
  ~Clip() override { trace(clip_->trace_path(), "release clip"); }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    HRESULT hr = E_NOINTERFACE;
    *out = nullptr;
    const char* name = "other";
    if (same_id(iid, IID_IBlackmagicRawClip) || same_id(iid, IID_IUnknown)) {
      AddRef();
      *out = static_cast<IBlackmagicRawClip*>(this);
      hr = S_OK;
      name = "clip";
    } else if (same_id(iid, IID_IBlackmagicRawClipEx)) {
      name = "clip-ex";
      if (!clip_->switches().no_clip_ex) {
        *out = static_cast<IBlackmagicRawClipEx*>(new ClipEx(clip_));
        hr = S_OK;
      }
    } else if (same_id(iid, IID_IBlackmagicRawClipAudio)) {
      name = "clip-audio";
      if (clip_->info.sound.present) {
        *out = static_cast<IBlackmagicRawClipAudio*>(new ClipAudio(clip_));
        hr = S_OK;
      }
    }
    TRACE_STATUS(clip_->trace_path(), hr, "query-interface %s", name);
    return hr;
  }

  HRESULT GetWidth(uint32_t* width) override { return query("width", width, clip_->info.width); }
  HRESULT GetHeight(uint32_t* height) override {
    return query("height", height, clip_->info.height);
  }
  HRESULT GetFrameRate(float* rate) override { return query("frame-rate", rate, clip_->info.frame_rate); }
  HRESULT GetFrameCount(uint64_t* count) override {
    return query("frame-count", count, static_cast<uint64_t>(clip_->info.frames.size()));
  }
  HRESULT GetTimecodeForFrame(uint64_t frame, CFStringRef* timecode) override {
    if (timecode == nullptr) return E_POINTER;
    *timecode = nullptr;
    HRESULT hr = S_OK;
    // The switch wins over the range check, so with it on even a frame past the end gives E_FAIL
    // instead of E_INVALIDARG.
    if (clip_->switches().fail_clip_queries) {
      hr = E_FAIL;
    } else if (frame >= clip_->info.frames.size()) {
      hr = E_INVALIDARG;
    } else {
      *timecode = make_string(timecode_text(clip_->info.frames[frame].timecode, clip_->info.drop_frame));
      if (*timecode == nullptr) hr = E_OUTOFMEMORY;
    }
    TRACE_STATUS(clip_->trace_path(), hr, "clip-query timecode frame=%" PRIu64, frame);
    return hr;
  }
  HRESULT GetCameraType(CFStringRef* camera) override {
    if (camera == nullptr) return E_POINTER;
    *camera = nullptr;
    HRESULT hr = E_FAIL;
    if (!clip_->switches().fail_clip_queries) {
      *camera = make_string(clip_->info.camera);
      hr = *camera != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    TRACE_STATUS(clip_->trace_path(), hr, "clip-query camera");
    return hr;
  }
  HRESULT GetMetadataIterator(IBlackmagicRawMetadataIterator** iterator) override {
    if (iterator == nullptr) return E_POINTER;
    *iterator = nullptr;
    HRESULT hr = E_FAIL;
    // A clip without metadata gets an error rather than an iterator already at its end, so a new
    // iterator can count on standing on an entry.
    if (!clip_->info.metadata.empty()) {
      *iterator = new MetadataIterator(clip_);
      hr = S_OK;
    }
    TRACE_STATUS(clip_->trace_path(), hr, "metadata-iterator entries=%zu",
                 clip_->info.metadata.size());
    return hr;
  }
  HRESULT GetMetadata(CFStringRef key, Variant* value) override {
    const char* name = CFStringGetCStringPtr(key, kCFStringEncodingUTF8);
    if (name == nullptr || value == nullptr) return E_POINTER;
    for (const MetaEntry& e : clip_->info.metadata) {
      // Compares length and bytes, so a key that is merely the start of a longer one does not
      // match. The scan runs in file table order, and the first of two equal keys wins.
      if (e.key.size() == key->size && std::memcmp(e.key.data(), name, key->size) == 0) {
        return variant_from_entry(e, value);
      }
    }
    return E_INVALIDARG;
  }
  HRESULT CloneClipProcessingAttributes(IBlackmagicRawClipProcessingAttributes** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    HRESULT hr = E_FAIL;
    if (!clip_->switches().refuse_clone) {
      *out = new ClipAttributes(clip_);
      hr = S_OK;
    }
    TRACE_STATUS(clip_->trace_path(), hr, "clone-attributes");
    return hr;
  }
  HRESULT CreateJobReadFrame(uint64_t frame, IBlackmagicRawJob** job) override {
    if (job == nullptr) return E_POINTER;
    *job = nullptr;
    HRESULT hr = S_OK;
    const Switches& s = clip_->switches();
    if (frame >= clip_->info.frames.size()) {
      hr = E_INVALIDARG;
    } else if (s.refuse_read_jobs.contains(frame)) {
      hr = E_FAIL;
    } else if (s.refuse_read_jobs_once.contains(frame)) {
      std::lock_guard<std::mutex> lock(clip_->refused_mutex);
      // insert reports true only when the number was not there yet, so the first request for a
      // listed frame fails and the next succeeds. The lock is needed because programs may create
      // jobs from several threads.
      if (clip_->refused_once.insert(frame).second) hr = E_FAIL;
    }
    if (hr == S_OK) *job = new ReadJob(clip_, frame);
    TRACE_STATUS(clip_->trace_path(), hr, "read-job-create frame=%" PRIu64, frame);
    return hr;
  }

 private:
  // Common path for the single-value queries: a null pointer is refused before anything is traced,
  // and with fail_clip_queries on the program's variable is left as it was.
  template <typename T>
  HRESULT query(const char* what, T* out, T value) {
    if (out == nullptr) return E_POINTER;
    HRESULT hr = E_FAIL;
    if (!clip_->switches().fail_clip_queries) {
      *out = value;
      hr = S_OK;
    }
    TRACE_STATUS(clip_->trace_path(), hr, "clip-query %s", what);
    return hr;
  }

  const std::shared_ptr<ClipData> clip_;
};

// ---- codec and factory ----

class Codec final : public Object<IBlackmagicRaw> {
 public:
  explicit Codec(std::shared_ptr<const Switches> switches)
      : engine_(Engine::start(std::move(switches))) {}
  ~Codec() override {
    // Stopped explicitly because every ClipData shares the engine: while a clip, frame or job is
    // still held, dropping engine_ alone would not destroy it.
    engine_->shutdown();
    trace(engine_->trace_path(), "release codec");
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return answer(iid, IID_IBlackmagicRaw, out);
  }
  HRESULT OpenClip(CFStringRef name, IBlackmagicRawClip** clip) override {
    if (clip == nullptr) return E_POINTER;
    *clip = nullptr;
    const char* path = CFStringGetCStringPtr(name, kCFStringEncodingUTF8);
    if (path == nullptr) {
      TRACE_STATUS(engine_->trace_path(), E_INVALIDARG, "open-clip path=-");
      return E_INVALIDARG;
    }
    std::string why;
    HRESULT hr = S_OK;
    // A clip's tables may be large; running out of memory is a refusal, not an
    // exception thrown into the program.
    try {
      auto data = std::make_shared<ClipData>();
      data->engine = engine_;
      // The file has to be open before its tables can be read, and || stops at the first failure,
      // so `why` names the step that failed. The half-filled ClipData is freed on leaving the
      // block.
      if (!data->source.open(path, &why) || !read_clip(data->source, &data->info, &why)) {
        hr = E_FAIL;
      } else {
        *clip = new Clip(std::move(data));
      }
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
      why = "out of memory";
    }
    TRACE_STATUS(engine_->trace_path(), hr, "open-clip path=%s%s%s", path,
                 why.empty() ? "" : " why=", why.c_str());
    return hr;
  }
  HRESULT SetCallback(IBlackmagicRawCallback* callback) override {
    HRESULT hr = S_OK;
    if (engine_->switches().refuse_callback) {
      hr = E_FAIL;
    } else {
      engine_->set_callback(callback);
    }
    TRACE_STATUS(engine_->trace_path(), hr, "set-callback %s", callback != nullptr ? "set" : "none");
    return hr;
  }
  HRESULT FlushJobs() override {
    const HRESULT hr = engine_->flush() ? S_OK : E_UNEXPECTED;
    TRACE_STATUS(engine_->trace_path(), hr, "flush-jobs");
    return hr;
  }

 private:
  const std::shared_ptr<Engine> engine_;
};

// The file this library was loaded from, so a trace shows which copy answered.
std::string library_path() {
  Dl_info info;
  // dladdr finds the loaded object containing an address; passing a function of this library makes
  // it report this library's own file. "-" stands for an unknown path.
  if (dladdr(reinterpret_cast<void*>(&library_path), &info) == 0 || info.dli_fname == nullptr) {
    return "-";
  }
  return info.dli_fname;
}

// Reads the switches once, when it is created, and shares that one constant set with the codecs it
// makes. They hold it by shared pointer, so the factory can be released while its codecs are in
// use.
class Factory final : public Object<IBlackmagicRawFactory> {
 public:
  Factory() : switches_(read_switches()) {
    trace(switches_->trace_path, "factory-create library=%s", library_path().c_str());
  }
  ~Factory() override { trace(switches_->trace_path, "release factory"); }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    return answer(iid, IID_IBlackmagicRawFactory, out);
  }
  HRESULT CreateCodec(IBlackmagicRaw** codec) override {
    if (codec == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    *codec = nullptr;
    if (switches_->refuse_codec) {
      hr = E_FAIL;
    } else {
      try {
        *codec = new Codec(switches_);
      } catch (const std::exception&) {  // no memory, or no threads to be had
        // Starting the engine can throw; catching it here keeps the exception out of the program,
        // and *codec stays null.
        hr = E_OUTOFMEMORY;
      }
    }
    TRACE_STATUS(switches_->trace_path, hr, "codec-create");
    return hr;
  }

 private:
  const std::shared_ptr<const Switches> switches_;
};

}  // namespace

}  // namespace brawsdk

// The entry points, exported under the names the dispatch layer looks up. Inside
// the library nothing calls them (the library is linked -Bsymbolic as well), so a
// program's functions of the same names never stand in for them.
extern "C" {

// The caller owns the returned factory's single reference, and its Release deletes it.
BRAW_API IBlackmagicRawFactory* CreateBlackmagicRawFactoryInstance(void) {
  return new brawsdk::Factory();
}

// This and the three below forward to the functions the library itself uses for variants, so
// values it fills in are cleared by the same code that made them.
BRAW_API HRESULT VariantInit(Variant* variant) { return brawsdk::variant_init(variant); }

BRAW_API HRESULT VariantClear(Variant* variant) { return brawsdk::variant_clear(variant); }

BRAW_API SafeArray* SafeArrayCreate(BlackmagicRawVariantType type, uint32_t count) {
  return brawsdk::safe_array_create(type, count);
}

BRAW_API HRESULT SafeArrayDestroy(SafeArray* array) { return brawsdk::safe_array_destroy(array); }

}  // extern "C"
