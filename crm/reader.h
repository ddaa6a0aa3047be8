// Reader: one opened Canon RAW clip and the buffers the SDK needs to decode it.
//
// A Reader is used by one thread only. open and header read the clip file through the
// container parser; where several Readers work on one clip (the frame run, whose workers'
// Readers share the main Reader's movie reference), the caller serialises those calls
// with one mutex. The SDK must be running (init_sdk) before open.
#ifndef TAVRO_CRM_READER_H_
#define TAVRO_CRM_READER_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crm/crm_parser.h"

namespace crm {

// Capacity of the compressed-frame and header-pack buffers, and the capacity passed to
// the SDK and the parser with them.
inline constexpr uint32_t kFrameBufferSize = 28318048;

// Releases a zeroed_buffer: unmaps a mapped one (`mapped` bytes), else frees it.
struct BufferDeleter {
  size_t mapped = 0;
  void operator()(uint8_t* p) const;
};
using Buffer = std::unique_ptr<uint8_t[], BufferDeleter>;

// A zero-filled buffer. Large ones are mapped straight from the system, whose zero pages
// cost memory only once written, so an unused tail costs nothing; calloc gives no such
// promise on a worker thread's heap, where it may clear (and so touch) every page. Null
// when it cannot be allocated.
Buffer zeroed_buffer(size_t size);

class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens the clip at `path`: indexes it, copies its metadata box and CRAW entry,
  // builds the header pack of frame 0 and reads the format and full size. True when the
  // clip is usable. A failed open leaves what it allocated to the destructor.
  bool open(const char* path);

  // Makes this Reader a second reader of `opened`'s clip for another thread: it borrows
  // opened's movie reference (its file and its index, built once per run), copies the
  // metadata box, CRAW entry, format and sizes, and gets its own frame buffers. The
  // borrowed reference belongs to `opened`, which must outlive this Reader; every use of
  // it (header, sample reads through `movie`), by any of its Readers, must be serialised
  // by the caller, as for separate Readers of one clip. True when the buffers could be
  // had.
  bool share(const Reader& opened);

  // Builds the header pack of `frame` into header_pack; true on success. The frame's
  // timed metadata is read into a buffer kept between calls, which grows only when a
  // frame's is larger than any before: the frame run calls this under its read mutex
  // for every frame.
  bool header(uint64_t frame);

  tagCRM_MOVIE_REF* movie = nullptr;
  std::vector<uint8_t> metadata_box;
  std::vector<uint8_t> craw_entry;
  Buffer compressed;   // kFrameBufferSize bytes once open has sized it
  Buffer header_pack;  // kFrameBufferSize bytes once open has sized it
  uint32_t header_pack_size = 0;
  uint32_t format_id = 0;
  uint64_t frame_count = 0;
  int32_t width = 0;
  int32_t height = 0;

 private:
  bool owns_movie_ = true;  // false for a Reader made by share()
  Buffer timed_meta_;  // timed_meta_capacity_ bytes
  uint64_t timed_meta_capacity_ = 0;
};

}  // namespace crm

#endif  // TAVRO_CRM_READER_H_
