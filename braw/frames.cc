#include "braw/frames.h"

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "braw/open_clip.h"
#include "braw/sdk.h"
#include "cliptool/args.h"

namespace braw {
namespace {

constexpr char kLookGamma[] = "Blackmagic Design Video";

uint64_t* tag_of(IBlackmagicRawJob* job) {
  void* data = nullptr;
  if (job->GetUserData(&data) != S_OK) return nullptr;
  return static_cast<uint64_t*>(data);
}

}  // namespace

Ref<IBlackmagicRawClipProcessingAttributes> run_attributes(IBlackmagicRawClip* clip,
                                                           bool clip_look) {
  Ref<IBlackmagicRawClipProcessingAttributes> attributes;
  if (clip->CloneClipProcessingAttributes(attributes.out()) != S_OK || !attributes) {
    return Ref<IBlackmagicRawClipProcessingAttributes>();
  }
  if (clip_look) return attributes;
  // The full-contrast video curve; the result is not looked at (a clip that does
  // not offer it keeps its own).
  Variant gamma{};
  VariantInit(&gamma);
  gamma.vt = blackmagicRawVariantTypeString;
  // The variant owns the string from here; VariantClear releases it.
  gamma.bstrVal = CFStringCreateWithCString(nullptr, kLookGamma, kCFStringEncodingUTF8);
  attributes->SetClipAttribute(blackmagicRawClipProcessingAttributeGamma, &gamma);
  VariantClear(&gamma);
  return attributes;
}

BlackmagicRawResolutionScale choose_scale(uint32_t width, uint32_t height, uint32_t w,
                                          uint32_t h) {
  if (w <= width >> 3 && h <= height >> 3) return blackmagicRawResolutionScaleEighth;
  if (w <= width >> 2 && h <= height >> 2) return blackmagicRawResolutionScaleQuarter;
  if (w <= width >> 1 && h <= height >> 1) return blackmagicRawResolutionScaleHalf;
  return blackmagicRawResolutionScaleFull;
}

Reader::Reader(cliptool::FrameQueue& queue, IBlackmagicRawClip* clip, uint64_t first,
               uint64_t end, uint32_t w, uint32_t h, bool gray,
               BlackmagicRawResolutionScale scale,
               IBlackmagicRawClipProcessingAttributes* clip_attributes)
    : queue_(queue),
      clip_(clip),
      end_(end),
      w_(w),
      h_(h),
      gray_(gray),
      scale_(scale),
      clip_attributes_(clip_attributes),
      next_submit_(first),
      next_write_(first) {
  try {
    for (int i = 0; i < kPackers; ++i) packers_.emplace_back([this] { pack_loop(); });
  } catch (const std::exception&) {
    // Fewer threads, or none: then every callback packs its own picture.
  }
  packing_ = !packers_.empty();
}

Reader::~Reader() { stop_packing(); }

HRESULT Reader::QueryInterface(REFIID, void** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}

void Reader::writer_waits_for(uint64_t next_write) {
  std::lock_guard<std::mutex> lock(submit_mutex_);
  next_write_ = next_write;
  submit_locked();
}

void Reader::stop_submitting() {
  std::lock_guard<std::mutex> lock(submit_mutex_);
  stopped_ = true;
}

void Reader::top_up() {
  std::lock_guard<std::mutex> lock(submit_mutex_);
  submit_locked();
}

void Reader::submit_locked() {
  for (; !stopped_ && next_submit_ < end_ && next_submit_ - next_write_ < kSubmitWindow;
       ++next_submit_) {
    if (in_flight_.load() >= kMaxInFlight) return;
    const uint64_t frame = next_submit_;
    IBlackmagicRawJob* job = nullptr;
    if (clip_->CreateJobReadFrame(frame, &job) != S_OK || job == nullptr) {
      if (job != nullptr) job->Release();
      // Tried again when the next frame comes back or is written, unless the writer
      // waits for this very frame: then nothing else could arrive first, and
      // waiting would be forever.
      if (frame != next_write_) return;
      queue_.put(frame, cliptool::Out{});
      continue;
    }
    auto* tag = new (std::nothrow) uint64_t(frame);
    if (tag == nullptr || job->SetUserData(tag) != S_OK) {
      delete tag;
      job->Release();
      queue_.put(frame, cliptool::Out{});
      continue;
    }
    in_flight_.fetch_add(1);
    if (job->Submit() != S_OK) {
      in_flight_.fetch_sub(1);
      delete tag;
      job->Release();
      queue_.put(frame, cliptool::Out{});
    }
    // An accepted job ends in exactly one callback, which releases it.
  }
}

void Reader::ReadComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawFrame* frame) {
  uint64_t* tag = tag_of(job);
  if (result == S_OK && frame != nullptr &&
      frame->SetResourceFormat(blackmagicRawResourceFormatRGBAU8) == S_OK) {
    frame->SetResolutionScale(scale_);
    IBlackmagicRawJob* decode = nullptr;
    if (frame->CreateJobDecodeAndProcessFrame(clip_attributes_, nullptr, &decode) == S_OK &&
        decode != nullptr && decode->SetUserData(tag) == S_OK && decode->Submit() == S_OK) {
      // The frame ends in ProcessComplete, which releases the decode job.
      job->Release();
      return;
    }
    if (decode != nullptr) decode->Release();
  }
  finish(tag, nullptr);
  job->Release();
}

void Reader::ProcessComplete(IBlackmagicRawJob* job, HRESULT result,
                             IBlackmagicRawProcessedImage* image) {
  finish(tag_of(job), result == S_OK ? image : nullptr);
  job->Release();
}

void Reader::finish(uint64_t* tag, IBlackmagicRawProcessedImage* image) {
  // A job without its tag cannot be placed; the number lies outside every run.
  const uint64_t frame = tag != nullptr ? *tag : UINT64_MAX;
  delete tag;
  // The SDK is done with this frame: its slot goes to the next read job now, so the
  // SDK decodes on while the picture is packed, and a frame that finishes before an
  // earlier one holds no slot until the writer gets there. Freed before the frame
  // can be seen, too: a writer that takes this frame and then submits finds room.
  in_flight_.fetch_sub(1);
  top_up();
  if (image == nullptr || !hand_to_packer(frame, image)) store(frame, image);
}

bool Reader::hand_to_packer(uint64_t frame, IBlackmagicRawProcessedImage* image) {
  if (!packing_) return false;
  image->AddRef();  // the image outlives its job, which the callback releases
  {
    std::lock_guard<std::mutex> lock(pack_mutex_);
    try {
      to_pack_.push_back({frame, image});
    } catch (const std::bad_alloc&) {
      image->Release();
      return false;
    }
  }
  pack_ready_.notify_one();
  return true;
}

void Reader::pack_loop() {
  std::unique_lock<std::mutex> lock(pack_mutex_);
  for (;;) {
    pack_ready_.wait(lock, [&] { return closing_ || !to_pack_.empty(); });
    if (closing_) return;
    const ToPack next = to_pack_.front();
    to_pack_.pop_front();
    lock.unlock();
    store(next.frame, next.image);
    next.image->Release();
    lock.lock();
  }
}

void Reader::stop_packing() {
  {
    std::lock_guard<std::mutex> lock(pack_mutex_);
    closing_ = true;
  }
  pack_ready_.notify_all();
  for (std::thread& t : packers_) t.join();
  packers_.clear();
  // Left only when the writer stopped early: no one waits for these frames.
  std::lock_guard<std::mutex> lock(pack_mutex_);
  for (const ToPack& left : to_pack_) left.image->Release();
  to_pack_.clear();
}

void Reader::store(uint64_t frame, IBlackmagicRawProcessedImage* image) {
  cliptool::Out out;
  if (image != nullptr) {
    out.data = queue_.take_buffer();
    out.ok = make_record(image, &out.data);
    if (!out.ok) out.data = {};
  }
  queue_.put(frame, std::move(out));
}

bool Reader::make_record(IBlackmagicRawProcessedImage* image, std::vector<uint8_t>* record) {
  uint32_t width = 0;
  uint32_t height = 0;
  void* resource = nullptr;
  image->GetWidth(&width);
  image->GetHeight(&height);
  image->GetResource(&resource);
  if (width == 0 || height == 0 || resource == nullptr) return false;
  // Never read past the pixels: the image must hold what its size says, and that
  // must be a size the scaler can take.
  const uint64_t bytes = uint64_t{width} * height * 4;
  uint32_t size_bytes = 0;
  if (width > cliptool::kMaxSide * 4 || height > cliptool::kMaxSide * 4 ||
      image->GetResourceSizeBytes(&size_bytes) != S_OK || size_bytes < bytes) {
    return false;
  }
  const size_t size = cliptool::record_size(w_, h_, gray_);
  try {
    // A buffer the writer handed back already has its pages; a new one gets them
    // all at once.
    cliptool::reserve_record(record, size);
    record->resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::unique_ptr<cliptool::Scaler> scaler = take_scaler();
  if (!scaler) return false;
  const cliptool::ImageRef picture{static_cast<const uint8_t*>(resource), static_cast<int>(width),
                                   static_cast<int>(height), ptrdiff_t{width} * 4};
  const int w = static_cast<int>(w_);
  const int h = static_cast<int>(h_);
  // Scaled and packed in one pass from the R, G, B, A pixels into the record.
  const bool scaled =
      gray_ ? scaler->scale_to_gray(picture, cliptool::kRgba8888, {record->data(), w, h, w})
            : scaler->scale_to_rgb(picture, cliptool::kRgba8888,
                                   {record->data(), w, h, ptrdiff_t{w} * 3});
  give_back(std::move(scaler));
  return scaled;
}

std::unique_ptr<cliptool::Scaler> Reader::take_scaler() {
  {
    std::lock_guard<std::mutex> lock(scalers_mutex_);
    if (!scalers_.empty()) {
      std::unique_ptr<cliptool::Scaler> scaler = std::move(scalers_.back());
      scalers_.pop_back();
      return scaler;
    }
  }
  return std::unique_ptr<cliptool::Scaler>(new (std::nothrow) cliptool::Scaler);
}

void Reader::give_back(std::unique_ptr<cliptool::Scaler> scaler) {
  std::lock_guard<std::mutex> lock(scalers_mutex_);
  try {
    scalers_.push_back(std::move(scaler));
  } catch (const std::bad_alloc&) {
    // Dropped: the next callback makes a new one.
  }
}

void keep_frame_buffers_in_the_heap() {
  // The SDK allocates and frees frame-sized buffers for every job on its threads.
  // By default those come from fresh mappings each time, and every page of each
  // faults and is zeroed again: as much work, for small pictures, as decoding
  // them. Served from the heap they are reused; the peak stays what is in use.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);   // the most glibc takes
  mallopt(M_TRIM_THRESHOLD, 256 << 20);  // both fixed: no adaptive thresholds
  // One heap for every thread: a buffer is made on one SDK thread and freed on
  // another, and with a heap per thread each keeps its own frames' worth of free
  // buffers, twice or three times the pages, each faulted in once per run. The
  // few allocations a frame makes do not contend for its lock.
  mallopt(M_ARENA_MAX, 1);
}

int cmd_frames(const char* clip, uint32_t w, uint32_t h, bool gray, uint64_t first,
               uint64_t count) {
  keep_frame_buffers_in_the_heap();
  Opened opened;
  if (const int status = open_clip(clip, &opened); status != 0) return status;
  uint64_t frame_count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  opened.clip->GetFrameCount(&frame_count);
  opened.clip->GetWidth(&width);
  opened.clip->GetHeight(&height);
  uint64_t end = 0;
  if (!cliptool::select_run(first, count, frame_count, &end)) return cliptool::kExitOk;

  const Ref<IBlackmagicRawClipProcessingAttributes> attributes =
      run_attributes(opened.clip.get(), std::getenv("TAVRO_BRAW_CLIP_LOOK") != nullptr);

  // No frames are claimed here; the look-ahead only bounds the record buffers kept
  // for reuse, and no more than the frames in flight and those waiting are needed.
  cliptool::FrameQueue queue(first, end, 2 * kMaxInFlight);
  Reader reader(queue, opened.clip.get(), first, end, w, h, gray,
                choose_scale(width, height, w, h), attributes.get());
  if (opened.codec->SetCallback(&reader) != S_OK) return cliptool::kExitNoLibrary;
  const int status = queue.write_frames(
      {"tavro-braw", cliptool::record_size(w, h, gray), stdout, stderr},
      [&](uint64_t next_write) { reader.writer_waits_for(next_write); });
  // Callbacks submit no more once the writer is done (a short write ends the run);
  // no callback may touch the Reader or the queue once they are gone.
  reader.stop_submitting();
  opened.codec->FlushJobs();
  reader.stop_packing();
  return status;
}

}  // namespace braw
