// Picture buffers on transparent huge pages, for decoders that start cold.
//
// A decoder opened to decode one or two key frames touches every byte of its
// picture memory for the first time. FFmpeg's own pool zero-fills each new
// buffer, and an HEVC key frame that opens a group of pictures also has its
// missing reference pictures made up and filled: for 4K that is some 50 MB of
// fresh 4 KiB pages per decoder, and the page faults cost more than the
// decoding. This pool maps each buffer on its own and asks for 2 MiB pages
// for the whole huge pages of large planes (granted in the kernel's madvise
// mode); it does not zero-fill them: fresh pages are zero already, and a
// reused buffer holds only an earlier picture of the same decoder. Buffers
// are pooled per decoder, as FFmpeg pools them.
//
// Thread safety: get_buffer2 may be called from FFmpeg's decoding threads;
// the pool serialises them.
#ifndef TAVRO_SYSMEDIA_HUGE_FRAMES_H_
#define TAVRO_SYSMEDIA_HUGE_FRAMES_H_

#include <atomic>
#include <cstddef>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

namespace sysmedia {

class HugeFramePool {
 public:
  HugeFramePool() = default;
  // Frames still holding buffers keep them: each plane pool is freed when
  // its last buffer comes back.
  ~HugeFramePool();
  HugeFramePool(const HugeFramePool&) = delete;
  HugeFramePool& operator=(const HugeFramePool&) = delete;

  // Makes `decoder`, before avcodec_open2, take its pictures from this pool.
  // The pool must outlive the decoder context (not its frames). Formats the
  // pool does not handle (palettes, hardware frames, decoders that allocate
  // their own) still go to FFmpeg's default.
  void attach(AVCodecContext* decoder);

  // Plane buffers mapped so far (each is reused until its decoder is done).
  size_t buffers_mapped() const { return mapped_.load(std::memory_order_relaxed); }

 private:
  static int get_buffer(AVCodecContext* decoder, AVFrame* frame, int flags);
  static AVBufferRef* map_buffer(void* pool, size_t size);
  int fill(AVCodecContext* decoder, AVFrame* frame);
  // Plane layouts and pools for `frame`'s format and size, as FFmpeg's
  // default lays them out; false when they cannot be made.
  bool prepare(AVCodecContext* decoder, const AVFrame& frame);
  void release_pools();

  std::mutex mutex_;
  AVBufferPool* pools_[4] = {};  // guarded by mutex_
  int linesize_[4] = {};         // guarded by mutex_
  int format_ = -1;              // guarded by mutex_
  int width_ = 0;                // guarded by mutex_
  int height_ = 0;               // guarded by mutex_
  std::atomic<size_t> mapped_{0};
};

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_HUGE_FRAMES_H_
