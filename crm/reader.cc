#include "crm/reader.h"

#include <sys/mman.h>

#include <cstring>

#include "CrmSdk.h"

namespace crm {

namespace {

constexpr size_t kMappedBufferSize = 1 << 20;  // from this size on, buffers are mapped

}  // namespace

void BufferDeleter::operator()(uint8_t* p) const {
  if (mapped != 0) {
    munmap(p, mapped);
  } else {
    std::free(p);
  }
}

Buffer zeroed_buffer(size_t size) {
  if (size >= kMappedBufferSize) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Buffer();
    return Buffer(static_cast<uint8_t*>(p), BufferDeleter{size});
  }
  return Buffer(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
}

Reader::~Reader() {
  if (movie != nullptr && owns_movie_) crm_movie_close(movie);
}

bool Reader::share(const Reader& opened) {
  if (movie != nullptr || opened.movie == nullptr) return false;
  movie = opened.movie;
  owns_movie_ = false;
  metadata_box = opened.metadata_box;
  craw_entry = opened.craw_entry;
  format_id = opened.format_id;
  frame_count = opened.frame_count;
  width = opened.width;
  height = opened.height;
  compressed = zeroed_buffer(kFrameBufferSize);
  header_pack = zeroed_buffer(kFrameBufferSize);
  if (!compressed || !header_pack) return false;
  // The header pack of frame 0, as open() leaves it: the output size is asked with it.
  header_pack_size = opened.header_pack_size;
  std::memcpy(header_pack.get(), opened.header_pack.get(), header_pack_size);
  return true;
}

bool Reader::open(const char* path) {
  if (crm_movie_load(&movie, path) != 0 || movie == nullptr) return false;
  frame_count = crm_movie_get_frame_count(movie);
  const uint64_t box_size = crm_movie_read_canon_metadata_box(movie, nullptr, 0);
  const uint64_t entry_size = crm_movie_read_craw_entry(movie, nullptr, 0);
  if (box_size == 0 || entry_size == 0 || frame_count == 0) return false;
  // The parser keeps both blobs with signed 32-bit sizes.
  if (box_size > INT32_MAX || entry_size > INT32_MAX) return false;
  metadata_box.resize(box_size);
  craw_entry.resize(entry_size);
  if (crm_movie_read_canon_metadata_box(movie, metadata_box.data(),
                                        static_cast<int32_t>(box_size)) != box_size ||
      crm_movie_read_craw_entry(movie, craw_entry.data(), static_cast<int32_t>(entry_size)) !=
          entry_size) {
    return false;
  }
  compressed = zeroed_buffer(kFrameBufferSize);
  header_pack = zeroed_buffer(kFrameBufferSize);
  if (!compressed || !header_pack) return false;
  if (!header(0)) return false;
  if (CrmGetFormatId(header_pack.get(), header_pack_size, &format_id) != 0) return false;
  CrmGetImageInfo(format_id, header_pack.get(), header_pack_size, CRM_INFO_WIDTH, &width);
  CrmGetImageInfo(format_id, header_pack.get(), header_pack_size, CRM_INFO_HEIGHT, &height);
  return width > 0 && height > 0;
}

bool Reader::header(uint64_t frame) {
  const uint64_t size = crm_movie_read_timed_meta(movie, frame, nullptr, 0);
  if (size == 0 || size > INT32_MAX || !header_pack) return false;
  if (size > timed_meta_capacity_) {
    timed_meta_ = zeroed_buffer(size);
    timed_meta_capacity_ = timed_meta_ ? size : 0;
    if (!timed_meta_) return false;
  }
  if (crm_movie_read_timed_meta(movie, frame, timed_meta_.get(), static_cast<int32_t>(size)) !=
      size) {
    return false;
  }
  const CrmHeaderSource sources[3] = {
      {CRM_SOURCE_METADATA_BOX, metadata_box.data(), static_cast<uint32_t>(metadata_box.size())},
      {CRM_SOURCE_CRAW_ENTRY, craw_entry.data(), static_cast<uint32_t>(craw_entry.size())},
      {CRM_SOURCE_TIMED_METADATA, timed_meta_.get(), static_cast<uint32_t>(size)},
  };
  return CrmCreateHeaderPack(sources, 3, header_pack.get(), kFrameBufferSize,
                             &header_pack_size) == 0;
}

}  // namespace crm
