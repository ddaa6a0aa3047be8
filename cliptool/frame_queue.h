// The pending frames of one frame run and the writer that puts them on
// standard output in frame order.
//
// Producers (decode workers, SDK callbacks) finish frames in any order and
// put() them; one writer thread runs write_frames(), which writes one record
// per frame of the run, strictly in frame order, a zero record in place of
// each frame that failed. Two ways to drive it:
//
//   * A worker pool (tavro-crm): each worker loops on claim(), decodes the
//     claimed frame and put()s it. claim() keeps the workers at most
//     `lookahead` frames ahead of the writer, which bounds the memory held in
//     finished records. The main thread runs write_frames(), then joins the
//     workers: write_frames() always ends with stop(), so every worker's next
//     claim() returns false, also after a short write.
//
//       FrameQueue queue(first, end);
//       // each worker: uint64_t f; while (queue.claim(&f)) queue.put(f, decode(f));
//       int status = queue.write_frames({"tavro-crm", record_size, stdout, stderr});
//       // join the workers
//
//   * Jobs submitted from the writer thread (tavro-braw): pass a hook to
//     write_frames(); it runs on the writer thread before the writer waits
//     for each frame, which is where new jobs are submitted. Callbacks put()
//     the results; claim() is not used.
//
// Every frame of [first, end) must eventually be put, or the writer waits for
// it forever: a producer that fails puts a failed Out (ok false) rather than
// nothing, and when no producer can run at all, fail_unclaimed() settles the
// frames nobody claimed.
//
// Thread safety: put(), claim(), stop() and fail_unclaimed() may be called
// from any thread at any time while the queue exists. write_frames() is
// called once, from one thread. One mutex and one condition variable guard
// all state; the writer never holds the mutex while writing.
#ifndef CLIPTOOL_FRAME_QUEUE_H_
#define CLIPTOOL_FRAME_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace cliptool {

// One decoded frame on its way from a producer to the writer.
struct Out {
  std::vector<uint8_t> data;  // the finished record; empty when !ok
  bool ok = false;            // true when the frame decoded
};

// Gives an empty record buffer (a new one: take_buffer() found none) room
// for `size` bytes in huge pages where the kernel has them, its pages mapped
// in one call (memory.h); a buffer with room already is left as it is.
// Throws std::bad_alloc as reserve() does.
void reserve_record(std::vector<uint8_t>* buffer, size_t size);

class FrameQueue {
 public:
  static constexpr uint64_t kDefaultLookahead = 16;

  // Where and how the writer writes.
  struct Sink {
    const char* tool;    // prefix of the did-not-decode message
    size_t record_size;  // bytes of every record (w*h or 3*w*h)
    FILE* out;           // records go here (standard output)
    FILE* err;           // messages go here (standard error)
  };

  // Runs on the writer thread before it waits for frame `next_write`: before
  // the first frame and after each record written. Must not block waiting
  // for frames; may call put().
  using Hook = std::function<void(uint64_t next_write)>;

  // A run of the frames first .. end-1. claim() hands out frame f only while
  // f < next_write + lookahead (a lookahead of 0 counts as 1).
  FrameQueue(uint64_t first, uint64_t end,
             uint64_t lookahead = kDefaultLookahead);
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Claims the next frame of the run into *frame and returns true; waits
  // while that frame is `lookahead` or more frames ahead of the writer.
  // Returns false once every frame is claimed or stop() was called.
  bool claim(uint64_t* frame);

  // Stores the result of `frame` and wakes every waiter. A second put() for a
  // frame not yet written replaces the first (its buffer is freed). Results
  // for frames outside the run or already written are dropped. Allocates
  // nothing for a frame within the look-ahead window (the queue keeps a
  // pending-map node for each), so a producer out of memory can still hand
  // over its failed frame; beyond the window it may throw std::bad_alloc.
  void put(uint64_t frame, Out out);

  // Ends claiming: claim() returns false from now on, and every thread
  // waiting in claim() wakes.
  void stop();

  // A record buffer the writer is done with, or an empty vector when none is
  // free. Producers that fill their records into it spare the allocator a
  // fresh frame-sized buffer per frame (and the page faults of one).
  std::vector<uint8_t> take_buffer();

  // Claims every frame not yet claimed and marks it as failed, then stops.
  // For a run none of whose producers could be started. Allocates nothing,
  // however many frames are left.
  void fail_unclaimed();

  // The ordered writer. First widens sink.out when it is a pipe
  // (tavro::widen_pipe). For each frame from first to end-1: waits for its
  // result, takes it out of the queue, and writes its record with one
  // write_fully() (output.h). A failed frame, or one whose data is not
  // record_size bytes, prints "<tool>: frame %llu did not decode\n" on
  // sink.err and is written as record_size zero bytes. A short write ends the
  // loop at once. Always calls stop() before returning and flushes sink.out.
  // Returns 0 (all decoded), 5 (some frame failed; a later success does not
  // clear it) or 6 (a write came up short, or the final flush failed).
  int write_frames(const Sink& sink, const Hook& hook = nullptr);

 private:
  const uint64_t first_;
  const uint64_t end_;
  const uint64_t lookahead_;

  std::mutex mutex_;
  std::condition_variable changed_;  // any change of the state below
  uint64_t next_claim_;              // guarded by mutex_
  uint64_t next_write_;              // guarded by mutex_
  std::map<uint64_t, Out> pending_;  // guarded by mutex_
  // Nodes for pending_, made up front: one per frame of the look-ahead window.
  std::vector<std::map<uint64_t, Out>::node_type> free_nodes_;  // guarded by mutex_
  uint64_t failed_from_;  // frames from here on failed unclaimed; guarded by mutex_
  // Written records' buffers, at most one per frame of the window (room reserved).
  std::vector<std::vector<uint8_t>> spare_;  // guarded by mutex_
};

}  // namespace cliptool

#endif  // CLIPTOOL_FRAME_QUEUE_H_
