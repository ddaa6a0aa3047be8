// Fuzz target for the Canon container parser: loads the input as a file and,
// when it loads, exercises every read with the two-call pattern, in range and
// out of range.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crm_parser.h"

namespace {

// The parser takes a path, so every input is written to one temporary file,
// created once and rewritten.
const char* input_path() {
  static char path[] = "/tmp/crm_parser_fuzz.XXXXXX";
  static int fd = [] {
    int created = mkstemp(path);
    if (created < 0) {
      std::perror("mkstemp");
      std::abort();
    }
    std::atexit([] { unlink(path); });
    return created;
  }();
  (void)fd;
  return path;
}

bool write_input(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(input_path(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Caps what a read may allocate: a sample larger than the input cannot be read
// in full anyway, so a small buffer exercises the too-small path instead.
int32_t buffer_size_for(uint64_t size, size_t input_size) {
  return size <= input_size ? int32_t(size) : 16;
}

template <typename Read>
void two_call(Read read, size_t input_size, std::vector<uint8_t>& buffer) {
  uint64_t size = read(nullptr, 0);
  int32_t capacity = buffer_size_for(size, input_size);
  buffer.assign(size_t(capacity) + 1, 0xa5);
  uint64_t got = read(buffer.data(), capacity);
  if (got != 0 && got != size) std::abort();  // a read fills exactly the size it reported
  if (buffer[size_t(capacity)] != 0xa5) std::abort();  // and never past the buffer
  // One byte less than needed must be refused.
  if (size > 0 && size <= input_size && read(buffer.data(), capacity - 1) != 0) std::abort();
}

// The index of one kind: its runs start at sample 0 and go strictly up, every
// run costs the file at least one 4-byte table entry (so the index never
// outgrows the input, whatever count it claims), and the entries around each
// run's start agree with the sizes the reads report and end where a seek can
// reach.
void check_index(tagCRM_MOVIE_REF* movie, eCrmMediaType kind, size_t input_size) {
  const tagCRM_INDEX_RUN* runs = movie->indexTable[kind];
  const uint64_t count = movie->indexTableCount[kind];
  const uint32_t run_count = movie->indexRunCount[kind];
  if (!runs || run_count == 0 || run_count > count || uint64_t(run_count) * 4 > input_size) std::abort();
  if (runs[0].firstSample != 0) std::abort();
  for (uint32_t r = 0; r < run_count; ++r) {
    if (r > 0 && runs[r].firstSample <= runs[r - 1].firstSample) std::abort();
    if (r >= 64 && r + 64 < run_count) continue;  // the first and last runs suffice
    for (uint64_t sample : {uint64_t(runs[r].firstSample), uint64_t(runs[r].firstSample) + 1}) {
      tagCRM_INDEX_ENTRY entry{};
      if (sample >= count) continue;
      if (!crm_movie_index_entry(movie, kind, sample, &entry)) std::abort();
      if (entry.offset > uint64_t(INT64_MAX) - entry.size) std::abort();
      if (crm_movie_read_handler(kind, movie, sample, nullptr, 0) != entry.size) std::abort();
    }
  }
  tagCRM_INDEX_ENTRY past{};
  if (crm_movie_index_entry(movie, kind, count, &past)) std::abort();
}

// The parser's diagnostics would drown the fuzzer's output. libFuzzer keeps
// its own handle on the original stderr and the sanitizers write to fd 2, so
// only the parser's lines go. TAVRO_FUZZ_VERBOSE keeps them (for replays).
void quiet_parser() {
  if (std::getenv("TAVRO_FUZZ_VERBOSE")) return;
  if (std::FILE* null = std::fopen("/dev/null", "w")) stderr = null;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (quiet_parser(), true);
  (void)quiet;
  if (!write_input(data, size)) return 0;
  tagCRM_MOVIE_REF* movie = nullptr;
  if (crm_movie_load(&movie, input_path()) != 0) {
    if (movie) std::abort();  // a failed load stores nothing
    return 0;
  }
  std::vector<uint8_t> buffer;
  two_call([&](void* b, int32_t n) { return crm_movie_read_canon_metadata_box(movie, b, n); }, size, buffer);
  two_call([&](void* b, int32_t n) { return crm_movie_read_craw_entry(movie, b, n); }, size, buffer);
  check_index(movie, kCrmMediaType_Video, size);
  check_index(movie, kCrmMediaType_TimedMeta, size);
  uint64_t frames = crm_movie_get_frame_count(movie);
  const uint64_t probes[] = {0, 1, frames / 2, frames - 1, frames, frames + 1, UINT64_MAX};
  for (uint64_t frame : probes) {
    bool in_range = frame < frames;
    two_call([&](void* b, int32_t n) { return crm_movie_read_timed_meta(movie, frame, b, n); }, size, buffer);
    two_call([&](void* b, int32_t n) { return crm_movie_read_compressed_frame(movie, frame, b, n); }, size, buffer);
    if (!in_range && crm_movie_read_compressed_frame(movie, frame, nullptr, 0) != 0) std::abort();
  }
  crm_movie_close(movie);
  return 0;
}
