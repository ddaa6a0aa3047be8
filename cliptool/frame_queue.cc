#include "frame_queue.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "args.h"
#include "common/stdio.h"
#include "memory.h"
#include "output.h"

namespace cliptool {
namespace {

// Writes `size` zero bytes. Zero records come from one static block instead
// of a frame-sized buffer, so a failed frame never needs an allocation.
bool write_zeros(FILE* out, size_t size) {
  static constexpr unsigned char kZeros[64 * 1024] = {};
  while (size > 0) {
    const size_t chunk = std::min(size, sizeof kZeros);
    if (!write_fully(out, kZeros, chunk)) return false;
    size -= chunk;
  }
  return true;
}

}  // namespace

void reserve_record(std::vector<uint8_t>* buffer, size_t size) {
  if (buffer->capacity() >= size) return;
  if (size < kHugePageSize) {  // a huge page would only waste memory
    buffer->reserve(size);
    map_pages_now(buffer->data(), size);
    return;
  }
  // Room rounded up so that the allocator, which maps a block this large on its own,
  // maps exactly whole huge pages (its header takes 16 bytes of the mapping and its
  // rounding 16 more); the kernel places such a mapping on a huge-page boundary, and
  // then every byte of the record lies in a huge page. Where it did not, the advice
  // covers the huge pages wholly inside the block.
  constexpr size_t kAllocatorBytes = 32;
  const size_t whole = (size + kAllocatorBytes + kHugePageSize - 1) & ~(kHugePageSize - 1);
  buffer->reserve(whole - kAllocatorBytes);
  const uintptr_t start = reinterpret_cast<uintptr_t>(buffer->data());
  const uintptr_t first_page = start & ~uintptr_t{kHugePageSize - 1};
  if (start - first_page <= kAllocatorBytes)
    advise_huge_pages(reinterpret_cast<void*>(first_page), whole);
  else
    advise_huge_pages(buffer->data(), buffer->capacity());
  map_pages_now(buffer->data(), size);
}

FrameQueue::FrameQueue(uint64_t first, uint64_t end, uint64_t lookahead)
    : first_(first),
      end_(std::max(first, end)),
      lookahead_(std::max<uint64_t>(lookahead, 1)),
      next_claim_(first),
      next_write_(first),
      failed_from_(end_) {
  // Every frame in flight is within the window, so these nodes and this room are all
  // that put() and the writer ever need: a producer that has run out of memory can still
  // hand over its failed frame, where a fresh node would throw on its thread.
  const uint64_t window = std::min(lookahead_, end_ - first_);
  free_nodes_.reserve(window);
  for (uint64_t f = 0; f < window; ++f) {
    pending_.try_emplace(f);
    free_nodes_.push_back(pending_.extract(f));
  }
  spare_.reserve(window);
}

bool FrameQueue::claim(uint64_t* frame) {
  std::unique_lock lock(mutex_);
  // next_claim_ >= next_write_ always holds, so the difference cannot wrap.
  changed_.wait(lock, [&] {
    return next_claim_ >= end_ || next_claim_ - next_write_ < lookahead_;
  });
  if (next_claim_ >= end_) return false;
  *frame = next_claim_++;
  return true;
}

void FrameQueue::put(uint64_t frame, Out out) {
  Out replaced;  // freed after the lock is released
  {
    std::lock_guard lock(mutex_);
    if (frame < next_write_ || frame >= end_) return;
    if (auto it = pending_.find(frame); it != pending_.end()) {
      replaced = std::exchange(it->second, std::move(out));
    } else if (!free_nodes_.empty()) {
      auto node = std::move(free_nodes_.back());
      free_nodes_.pop_back();
      node.key() = frame;
      node.mapped() = std::move(out);
      pending_.insert(std::move(node));
    } else {
      pending_.try_emplace(frame, std::move(out));
    }
  }
  changed_.notify_all();
}

void FrameQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    next_claim_ = end_;
  }
  changed_.notify_all();
}

std::vector<uint8_t> FrameQueue::take_buffer() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void FrameQueue::fail_unclaimed() {
  {
    std::lock_guard lock(mutex_);
    failed_from_ = std::min(failed_from_, next_claim_);
    next_claim_ = end_;
  }
  changed_.notify_all();
}

int FrameQueue::write_frames(const Sink& sink, const Hook& hook) {
  // With the default 64 KiB pipe every large record costs dozens of hand-overs
  // between this thread and the reader, each a wait for the scheduler; on a busy
  // machine that alone held an rgb run below the decoders' pace.
  tavro::widen_pipe(fileno(sink.out));
  int result = kExitOk;
  for (uint64_t frame = first_; frame < end_; ++frame) {
    if (hook) hook(frame);
    Out out;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return frame >= failed_from_ || pending_.count(frame) != 0; });
      if (auto node = pending_.extract(frame)) {
        out = std::move(node.mapped());
        if (free_nodes_.size() < free_nodes_.capacity()) free_nodes_.push_back(std::move(node));
      }
    }
    bool written;
    if (out.ok && out.data.size() == sink.record_size) {
      written = write_fully(sink.out, out.data.data(), out.data.size());
    } else {
      std::fprintf(sink.err, "%s: frame %llu did not decode\n", sink.tool,
                   static_cast<unsigned long long>(frame));
      result = kExitFrameFailed;
      written = write_zeros(sink.out, sink.record_size);
    }
    if (!written) {
      result = kExitShortWrite;
      break;  // stop() below keeps workers from claiming more
    }
    {
      std::lock_guard lock(mutex_);
      next_write_ = frame + 1;
      if (out.data.capacity() != 0 && spare_.size() < spare_.capacity())
        spare_.push_back(std::move(out.data));
    }
    changed_.notify_all();  // workers waiting for the lookahead window
  }
  stop();
  if (std::fflush(sink.out) != 0) result = kExitShortWrite;
  return result;
}

}  // namespace cliptool
