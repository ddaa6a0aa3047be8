#include "sysmedia/huge_frames.h"

#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace sysmedia {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// FFmpeg's widest SIMD alignment, and the slack it adds after each plane
// for decoders that read a little past the last row.
constexpr size_t kAlign = 64;
constexpr size_t kPlaneSlack = 16 + kAlign - 1;

constexpr size_t kPage = 4096;

void unmap_buffer(void* opaque, uint8_t* data) {
  munmap(data, reinterpret_cast<uintptr_t>(opaque));
}

// One plane buffer, mapped on its own. A buffer of at least one huge page
// starts on a huge-page boundary and its whole huge pages are offered to the
// kernel for huge pages; the tail, and smaller buffers, keep ordinary pages,
// so rounding never costs more than a small page.
AVBufferRef* map_plane(size_t size) {
  const size_t bytes = (size + kPage - 1) & ~(kPage - 1);
  const bool huge = bytes >= kHugePage;
  const size_t reserved = huge ? bytes + kHugePage : bytes;
  void* mapped = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  uint8_t* data = static_cast<uint8_t*>(mapped);
  if (huge) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t start = (first + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    if (start > first) munmap(mapped, start - first);
    const uintptr_t tail = first + reserved - (start + bytes);
    if (tail > 0) munmap(reinterpret_cast<void*>(start + bytes), tail);
    data = reinterpret_cast<uint8_t*>(start);
    // A hint: where the kernel declines, ordinary pages serve.
    madvise(data, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
  }
  AVBufferRef* buffer =
      av_buffer_create(data, size, unmap_buffer, reinterpret_cast<void*>(bytes), 0);
  if (buffer == nullptr) munmap(data, bytes);
  return buffer;
}

bool handled(const AVCodecContext& decoder, const AVFrame& frame) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  return format != nullptr && (decoder.codec->capabilities & AV_CODEC_CAP_DR1) != 0 &&
         decoder.hw_frames_ctx == nullptr && frame.hw_frames_ctx == nullptr &&
         frame.format == decoder.pix_fmt &&
         (format->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL |
                           AV_PIX_FMT_FLAG_BITSTREAM)) == 0;
}

}  // namespace

HugeFramePool::~HugeFramePool() { release_pools(); }

AVBufferRef* HugeFramePool::map_buffer(void* pool, size_t size) {
  AVBufferRef* buffer = map_plane(size);
  if (buffer != nullptr) {
    static_cast<HugeFramePool*>(pool)->mapped_.fetch_add(1, std::memory_order_relaxed);
  }
  return buffer;
}

void HugeFramePool::release_pools() {
  for (AVBufferPool*& pool : pools_) av_buffer_pool_uninit(&pool);
  std::memset(linesize_, 0, sizeof linesize_);
  format_ = -1;
}

void HugeFramePool::attach(AVCodecContext* decoder) {
  decoder->opaque = this;
  decoder->get_buffer2 = get_buffer;
#if FF_API_THREAD_SAFE_CALLBACKS
  // FFmpeg 5 still wants to be told that frame threads may call it (it does
  // either way); the pool takes its lock.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  decoder->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

int HugeFramePool::get_buffer(AVCodecContext* decoder, AVFrame* frame, int flags) {
  if (decoder->codec_type != AVMEDIA_TYPE_VIDEO || !handled(*decoder, *frame)) {
    return avcodec_default_get_buffer2(decoder, frame, flags);
  }
  return static_cast<HugeFramePool*>(decoder->opaque)->fill(decoder, frame);
}

int HugeFramePool::fill(AVCodecContext* decoder, AVFrame* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if ((frame->format != format_ || frame->width != width_ || frame->height != height_) &&
      !prepare(decoder, *frame)) {
    return AVERROR(ENOMEM);
  }
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    frame->data[i] = nullptr;
    frame->linesize[i] = 0;
  }
  frame->extended_data = frame->data;
  for (int i = 0; i < 4 && pools_[i] != nullptr; ++i) {
    frame->buf[i] = av_buffer_pool_get(pools_[i]);
    if (frame->buf[i] == nullptr) {
      for (int k = 0; k < i; ++k) av_buffer_unref(&frame->buf[k]);
      for (int k = 0; k < 4; ++k) frame->data[k] = nullptr;
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = linesize_[i];
  }
  return 0;
}

bool HugeFramePool::prepare(AVCodecContext* decoder, const AVFrame& frame) {
  release_pools();
  const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
  int width = frame.width;
  int height = frame.height;
  int stride_align[AV_NUM_DATA_POINTERS];
  avcodec_align_dimensions2(decoder, &width, &height, stride_align);
  // As FFmpeg's default: widen until every plane's row is aligned, never
  // aligning rows one by one (some decoders rely on fixed ratios between
  // the planes' strides).
  int linesize[4];
  for (;;) {
    if (av_image_fill_linesizes(linesize, format, width) < 0) return false;
    bool aligned = true;
    for (int i = 0; i < 4; ++i) aligned = aligned && linesize[i] % stride_align[i] == 0;
    if (aligned) break;
    if (width > INT_MAX / 2) return false;
    width += width & ~(width - 1);
  }
  ptrdiff_t strides[4];
  size_t sizes[4];
  for (int i = 0; i < 4; ++i) strides[i] = linesize[i];
  if (av_image_fill_plane_sizes(sizes, format, height, strides) < 0) return false;
  for (int i = 0; i < 4; ++i) {
    if (sizes[i] == 0) continue;
    if (sizes[i] > INT_MAX - kPlaneSlack) return false;
    pools_[i] = av_buffer_pool_init2(sizes[i] + kPlaneSlack, this, map_buffer, nullptr);
    if (pools_[i] == nullptr) {
      release_pools();
      return false;
    }
    linesize_[i] = linesize[i];
  }
  format_ = frame.format;
  width_ = frame.width;
  height_ = frame.height;
  return true;
}

}  // namespace sysmedia
