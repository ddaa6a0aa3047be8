// Canon CRM container parser. See crm_parser.h for the contract.
//
// Every box inside the movie box is walked in memory: the movie box is read in
// one read into one buffer. Each walk checks a child's header and size against
// the bytes left in its parent before touching them, with all arithmetic done
// in 64 bits so no size in the file can wrap a bound.
#include "crm_parser.h"

#include <assert.h>
#include <errno.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

const uint8_t CRM_UUID_CANON_METADATA_BOX[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                                 0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

static const uint8_t kBrandCrx[4] = {'c', 'r', 'x', ' '};

enum { kBoxHeaderSize = 8, kUuidBoxMinSize = 24, kHdlrMinSize = 20 };

static uint32_t read_u32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

// Sizes and counts that the messages print with %d are read as signed 32-bit
// numbers, as the format's readers do.
static int32_t read_i32(const uint8_t* p) { return (int32_t)read_u32(p); }

static uint64_t read_u64(const uint8_t* p) { return ((uint64_t)read_u32(p) << 32) | read_u32(p + 4); }

static bool type_is(const uint8_t* type, const char* four) { return memcmp(type, four, 4) == 0; }

// ---------------------------------------------------------------------------
// Sample table

// Tables kept while one "stbl" box is walked; a later box of a type replaces
// the table of an earlier one.
typedef struct StblTables {
  tagCRM_STSC_ENTRY* stsc;
  uint32_t stsc_entry_count;
  uint32_t* sizes;
  uint32_t size_entry_count;
  uint32_t sample_count;
  uint64_t* chunk_offsets;
  uint32_t chunk_count;
} StblTables;

static void release_tables(StblTables* t) {
  free(t->stsc);
  free(t->sizes);
  free(t->chunk_offsets);
  memset(t, 0, sizeof *t);
}

CrmStatus crm_movie_parse_stsd_entry(tagCRM_MOVIE_REF* movie_ref, eCrmMediaType curComponentType,
                                     const uint8_t* entry_data, int32_t entry_size) {
  if (curComponentType != kCrmMediaType_Video || !type_is(entry_data + 4, "CRAW")) return 0;
  uint8_t* copy = malloc((size_t)entry_size);
  if (!copy) {
    fprintf(stderr, "malloc Error : %d.\n", errno);
    return kCrmError_OutOfMemory;
  }
  memcpy(copy, entry_data, (size_t)entry_size);
  free(movie_ref->crawEntry);
  movie_ref->crawEntry = copy;
  movie_ref->crawEntrySize = entry_size;
  return 0;
}

// Walks the entries of one "stsd" box (size already known to be at least 16).
// A failed "CRAW" copy is reported and ends this box only; bounds failures
// fail the sample table.
static CrmStatus parse_stsd(tagCRM_MOVIE_REF* movie_ref, eCrmMediaType kind, const uint8_t* data, int32_t size) {
  if (read_i32(data + 12) < 1) return 0;  // no entries: ignored
  if (size == 16) {
    fprintf(stderr, "invalid stsd format Error : size = %d.\n", size);
    return kCrmError_InvalidFormat;
  }
  int64_t offset = 16;
  while (offset < size) {
    int64_t left = size - offset;
    if (left < kBoxHeaderSize) {
      fprintf(stderr, "invalid format Error : stsd_data_size = %d, read_offset = %d.\n", size, (int32_t)offset);
      return kCrmError_InvalidFormat;
    }
    int32_t entry_size = read_i32(data + offset);
    if (entry_size < kBoxHeaderSize || entry_size > left) {
      fprintf(stderr, "invalid format Error : size = %d, stsd_data_size = %d, read_offset = %d.\n", entry_size, size,
              (int32_t)offset);
      return kCrmError_InvalidFormat;
    }
    if (crm_movie_parse_stsd_entry(movie_ref, kind, data + offset, entry_size) != 0) {
      fprintf(stderr, "crm_movie_parse_stsd_entry Error.\n");
      return 0;  // the sample table goes on with its next child
    }
    offset += entry_size;
  }
  return 0;
}

// Checks the head of a "stsc" or "co64" box (name) and that entry_count
// entries of entry_width bytes fit after it; *entry_count is set when they do.
static bool counted_table_fits(const char* name, const uint8_t* data, int32_t size, int entry_width,
                               int32_t* entry_count) {
  if (size <= 15) {
    fprintf(stderr, "invalid %s format Error : size = %d.\n", name, size);
    return false;
  }
  int32_t count = read_i32(data + 12);
  if (count < 1 || (int64_t)size < 16 + entry_width * (int64_t)count) {
    fprintf(stderr, "invalid %s format Error : size = %d, entry_count = %d.\n", name, size, count);
    return false;
  }
  *entry_count = count;
  return true;
}

// Allocates a table of n elements; the line on failure is the parser's.
static void* alloc_table(size_t n, size_t element_size) {
  void* table = malloc(n * element_size);
  if (!table) fprintf(stderr, "malloc Error : %d.\n", errno);
  return table;
}

static CrmStatus parse_stsc(StblTables* t, const uint8_t* data, int32_t size) {
  int32_t entry_count;
  if (!counted_table_fits("stsc", data, size, 12, &entry_count)) return kCrmError_InvalidFormat;
  tagCRM_STSC_ENTRY* entries = alloc_table((size_t)entry_count, sizeof *entries);
  if (!entries) return kCrmError_InvalidFormat;
  for (int32_t i = 0; i < entry_count; ++i) {
    const uint8_t* p = data + 16 + 12 * (size_t)i;
    entries[i].firstChunk = read_u32(p);
    entries[i].samplesPerChunk = read_i32(p + 4);
    entries[i].sampleDescriptionIndex = read_u32(p + 8);
  }
  free(t->stsc);
  t->stsc = entries;
  t->stsc_entry_count = (uint32_t)entry_count;
  return 0;
}

static CrmStatus parse_stsz(const tagCRM_MOVIE_REF* movie_ref, StblTables* t, const uint8_t* data, int32_t size) {
  if (size <= 19) {
    fprintf(stderr, "invalid stsz format Error : size = %d.\n", size);
    return kCrmError_InvalidFormat;
  }
  uint32_t sample_size = read_u32(data + 12);
  uint32_t sample_count = read_u32(data + 16);
  // An empty track cannot be read, and a size table must fit its box. With a
  // constant size nothing in the box bounds the count: the samples it claims
  // must fit in the file, and there may be no more of them than the file has
  // 16-byte units.
  bool fits = sample_count > 0 &&
              (sample_size != 0 ? sample_count <= movie_ref->fileSize / 16 &&
                                      (uint64_t)sample_count * sample_size <= movie_ref->fileSize
                                : 20 + 4 * (uint64_t)sample_count <= (uint64_t)size);
  if (!fits) {
    fprintf(stderr, "invalid stsz format Error : size = %d, sample_count = %d.\n", size, (int32_t)sample_count);
    return kCrmError_InvalidFormat;
  }
  uint32_t entry_count = sample_size != 0 ? 1 : sample_count;
  uint32_t* sizes = alloc_table(entry_count, sizeof *sizes);
  if (!sizes) return kCrmError_InvalidFormat;
  if (sample_size != 0) {
    sizes[0] = sample_size;
  } else {
    for (uint32_t i = 0; i < entry_count; ++i) sizes[i] = read_u32(data + 20 + 4 * (size_t)i);
  }
  free(t->sizes);
  t->sizes = sizes;
  t->size_entry_count = entry_count;
  t->sample_count = sample_count;
  return 0;
}

static CrmStatus parse_co64(StblTables* t, const uint8_t* data, int32_t size) {
  int32_t entry_count;
  if (!counted_table_fits("co64", data, size, 8, &entry_count)) return kCrmError_InvalidFormat;
  uint64_t* offsets = alloc_table((size_t)entry_count, sizeof *offsets);
  if (!offsets) return kCrmError_InvalidFormat;
  for (int32_t i = 0; i < entry_count; ++i) offsets[i] = read_u64(data + 16 + 8 * (size_t)i);
  free(t->chunk_offsets);
  t->chunk_offsets = offsets;
  t->chunk_count = (uint32_t)entry_count;
  return 0;
}

// Number of samples the chunks place, stopping once it passes limit (so the
// sum stays small whatever the table says).
static uint64_t count_placed_samples(const tagCRM_STSC_ENTRY* stsc, uint32_t stsc_entry_count,
                                     uint32_t chunk_count, uint64_t limit) {
  uint64_t placed = 0;
  uint32_t j = 0;
  for (uint32_t i = 0; i < chunk_count && placed <= limit; ++i) {
    if (j + 1 < stsc_entry_count && (uint64_t)i + 1 >= stsc[j + 1].firstChunk) ++j;
    if (stsc[j].samplesPerChunk > 0) placed += (uint64_t)stsc[j].samplesPerChunk;
  }
  return placed;
}

// The runs being built for one table; capacity is an upper bound on their
// number, set before anything is placed.
typedef struct RunBuilder {
  tagCRM_INDEX_RUN* runs;
  uint32_t count;
  size_t capacity;
} RunBuilder;

// Places samples from number `first` on, back to back from pos with one size
// (how many follows from the next run's first sample), extending the last run
// when they continue it in the file. Every sample placed before ends at or
// before INT64_MAX, so the end of the last run does not wrap.
static void place_samples(RunBuilder* b, uint64_t pos, uint32_t first, uint32_t size) {
  if (b->count > 0) {
    const tagCRM_INDEX_RUN* last = &b->runs[b->count - 1];
    if (last->size == size && last->offset + (uint64_t)(first - last->firstSample) * size == pos) return;
  }
  assert(b->count < b->capacity);
  b->runs[b->count++] = (tagCRM_INDEX_RUN){pos, first, size};
}

// How many of n samples of one size, back to back from pos, end at an offset
// a seek can reach (at or before INT64_MAX).
static uint64_t reachable_samples(uint64_t pos, uint32_t size, uint64_t n) {
  if (n == 0 || pos > (uint64_t)INT64_MAX - size) return 0;
  if (size == 0) return n;
  uint64_t more = ((uint64_t)INT64_MAX - size - pos) / size;  // after the first
  return more < n - 1 ? more + 1 : n;
}

CrmStatus crm_movie_make_index_table(tagCRM_MOVIE_REF* movie_ref, eCrmMediaType componentType,
                                     const tagCRM_STSC_ENTRY* stsc, uint32_t stsc_entry_count,
                                     const uint32_t* size_table, uint32_t size_entry_count,
                                     uint32_t stsz_sample_count, const uint64_t* chunk_offsets,
                                     uint32_t chunk_count) {
  assert(componentType < kCrmMediaType_Num && stsc_entry_count > 0 && size_entry_count > 0);
  if (movie_ref->indexTable[componentType]) {
    fprintf(stderr, "invalid parameter : \"movie_ref->indexTable[currentComponentType]\".\n");
    goto fail;
  }
  // Chunks that place fewer samples than the count would leave samples that
  // describe nothing; refuse them before allocating.
  uint64_t placed = count_placed_samples(stsc, stsc_entry_count, chunk_count, stsz_sample_count);
  if (placed < stsz_sample_count) {
    fprintf(stderr, "invalid stsc format Error : stsz_sample_count = %d, sample_counter = %d.\n",
            (int32_t)stsz_sample_count, (int32_t)placed);
    goto fail;
  }
  // With one size for all, a chunk's samples form one run, so a chunk is
  // handled at once and the runs never outnumber the chunks; a size table
  // gives at most one run per entry.
  const bool constant = size_entry_count == 1;
  RunBuilder b = {NULL, 0, constant && chunk_count < stsz_sample_count ? chunk_count : stsz_sample_count};
  b.runs = alloc_table(b.capacity, sizeof *b.runs);
  if (!b.runs) goto fail;
  uint32_t j = 0;
  uint32_t s = 0;
  for (uint32_t i = 0; i < chunk_count; ++i) {
    if (j + 1 < stsc_entry_count && (uint64_t)i + 1 >= stsc[j + 1].firstChunk) ++j;
    int32_t n = stsc[j].samplesPerChunk;
    if (n < 1) continue;
    uint64_t pos = chunk_offsets[i];
    // The chunk's samples that the count has room for; any beyond them fail
    // once these are placed.
    uint64_t fits = (uint64_t)n < stsz_sample_count - s ? (uint64_t)n : stsz_sample_count - s;
    // A sample must end at an offset a seek can reach: the first one of the
    // chunk that does not fails the table.
    uint64_t good = fits;
    if (constant) {
      good = reachable_samples(pos, size_table[0], fits);
      if (good > 0) place_samples(&b, pos, s, size_table[0]);
      s += (uint32_t)good;
    } else {
      for (uint64_t k = 0; k < fits; ++k, ++s) {
        uint32_t size = size_table[s];
        if (pos > (uint64_t)INT64_MAX - size) {
          good = k;
          break;
        }
        place_samples(&b, pos, s, size);
        pos += size;
      }
    }
    if (good < fits) {
      fprintf(stderr, "invalid co64 format Error : chunk_offset = %llu, sample_counter = %d.\n",
              (unsigned long long)chunk_offsets[i], (int32_t)s);
      free(b.runs);
      goto fail;
    }
    if ((uint64_t)n > fits) {
      fprintf(stderr, "invalid stsc format Error : stsz_sample_count = %d, sample_counter = %d.\n",
              (int32_t)stsz_sample_count, (int32_t)s);
      free(b.runs);
      goto fail;
    }
  }
  // Give back what merged runs left unused; a failed shrink keeps the table.
  if (b.count < b.capacity) {
    tagCRM_INDEX_RUN* shrunk = realloc(b.runs, (size_t)b.count * sizeof *b.runs);
    if (shrunk) b.runs = shrunk;
  }
  movie_ref->indexTable[componentType] = b.runs;
  movie_ref->indexRunCount[componentType] = b.count;
  movie_ref->indexTableCount[componentType] = stsz_sample_count;
  return 0;

fail:
  fprintf(stderr, "crm_movie_make_index_table Error.\n");
  return kCrmError_InvalidFormat;
}

CrmStatus crm_movie_parse_stbl(tagCRM_MOVIE_REF* movie_ref, eCrmMediaType* curComponentType,
                               const uint8_t* stbl_data, int32_t stbl_data_size) {
  StblTables tables = {0};
  CrmStatus status = kCrmError_InvalidFormat;
  if (stbl_data_size < 9) goto fail;
  for (int64_t offset = kBoxHeaderSize; offset < stbl_data_size;) {
    int64_t left = stbl_data_size - offset;
    if (left < kBoxHeaderSize) {
      fprintf(stderr, "invalid format Error : stbl_data_size = %d, read_offset = %d.\n", stbl_data_size,
              (int32_t)offset);
      goto fail;
    }
    const uint8_t* child = stbl_data + offset;
    int32_t size = read_i32(child);
    const uint8_t* type = child + 4;
    bool known = type_is(type, "stsd") || type_is(type, "stsc") || type_is(type, "stsz") || type_is(type, "co64");
    if (size > left || (!known && size < kBoxHeaderSize)) {
      fprintf(stderr, "invalid format Error : size = %d, stbl_data_size = %d, read_offset = %d.\n", size,
              stbl_data_size, (int32_t)offset);
      goto fail;
    }
    CrmStatus child_status = 0;
    if (type_is(type, "stsd")) {
      if (size <= 15) {
        fprintf(stderr, "invalid stsd format Error : size = %d.\n", size);
        goto fail;
      }
      child_status = parse_stsd(movie_ref, *curComponentType, child, size);
    } else if (type_is(type, "stsc")) {
      child_status = parse_stsc(&tables, child, size);
    } else if (type_is(type, "stsz")) {
      child_status = parse_stsz(movie_ref, &tables, child, size);
    } else if (type_is(type, "co64")) {
      child_status = parse_co64(&tables, child, size);
    }
    if (child_status != 0) goto fail;
    // Every size that got here is at least 8: the type checks above refuse
    // smaller ones, so the walk always moves forward.
    offset += size;
  }
  if (!tables.stsc || !tables.sizes || !tables.chunk_offsets) goto fail;
  if (crm_movie_make_index_table(movie_ref, *curComponentType, tables.stsc, tables.stsc_entry_count, tables.sizes,
                                 tables.size_entry_count, tables.sample_count, tables.chunk_offsets,
                                 tables.chunk_count) != 0) {
    goto fail;
  }
  release_tables(&tables);
  *curComponentType = kCrmMediaType_Unknown;
  return 0;

fail:
  release_tables(&tables);
  fprintf(stderr, "crm_movie_parse_stbl Error.\n");
  return status;
}

// ---------------------------------------------------------------------------
// Box walk

CrmStatus crm_movie_parse_uuid(tagCRM_MOVIE_REF* movie_ref, const uint8_t* uuid_data, int32_t uuid_data_size) {
  if (uuid_data_size < kUuidBoxMinSize) {
    fprintf(stderr, "crm_movie_parse_uuid Error.\n");
    return kCrmError_InvalidFormat;
  }
  if (memcmp(uuid_data + 8, CRM_UUID_CANON_METADATA_BOX, sizeof CRM_UUID_CANON_METADATA_BOX) != 0) return 0;
  uint8_t* copy = malloc((size_t)uuid_data_size);
  if (!copy) {
    fprintf(stderr, "malloc Error : %d.\n", errno);
    fprintf(stderr, "crm_movie_parse_uuid Error.\n");
    return kCrmError_InvalidFormat;
  }
  memcpy(copy, uuid_data, (size_t)uuid_data_size);
  free(movie_ref->canonMetadataBox);
  movie_ref->canonMetadataBox = copy;
  movie_ref->canonMetadataBoxSize = uuid_data_size;
  return 0;
}

typedef enum ChildAction { kSkip, kDescend, kHandler, kSampleTable, kCanonUuid } ChildAction;

static ChildAction child_action(const uint8_t* parent, const uint8_t* child, eCrmMediaType kind) {
  if (type_is(parent, "moov")) {
    if (type_is(child, "trak")) return kDescend;
    if (type_is(child, "uuid")) return kCanonUuid;
  } else if (type_is(parent, "trak")) {
    if (type_is(child, "mdia")) return kDescend;
  } else if (type_is(parent, "mdia")) {
    if (type_is(child, "minf")) return kDescend;
    if (type_is(child, "hdlr")) return kHandler;
  } else if (type_is(parent, "minf")) {
    if (type_is(child, "stbl") && kind != kCrmMediaType_Unknown) return kSampleTable;
  }
  return kSkip;
}

static eCrmMediaType kind_of_handler(const uint8_t* handler_type) {
  if (type_is(handler_type, "vide")) return kCrmMediaType_Video;
  if (type_is(handler_type, "meta")) return kCrmMediaType_TimedMeta;
  return kCrmMediaType_Unknown;
}

CrmStatus crm_movie_parse_box(tagCRM_MOVIE_REF* movie_ref, eCrmMediaType* curComponentType,
                              const uint8_t* box_data, int32_t box_data_size) {
  assert(movie_ref && curComponentType && box_data && box_data_size != 0);
  if (box_data_size <= 7) {
    fprintf(stderr, "internal Error : box_data_size = %d.\n", box_data_size);
    return kCrmError_Internal;
  }
  int32_t this_box_size = read_i32(box_data);
  if (this_box_size != box_data_size) {
    fprintf(stderr, "internal Error : box_data_size = %d, this_box_size = %d.\n", box_data_size, this_box_size);
    return kCrmError_Internal;
  }
  const uint8_t* parent_type = box_data + 4;
  for (int64_t offset = kBoxHeaderSize; offset < box_data_size;) {
    int64_t left = box_data_size - offset;
    if (left < kBoxHeaderSize) {
      fprintf(stderr, "invalid format Error : box_data_size = %d, read_offset = %d.\n", box_data_size,
              (int32_t)offset);
      return kCrmError_Internal;
    }
    const uint8_t* child = box_data + offset;
    int32_t size = read_i32(child);
    ChildAction action = child_action(parent_type, child + 4, *curComponentType);
    // Children the walk must step over need a size it can step by; a
    // container of 1 to 7 bytes is refused by its own walk below.
    bool too_small = action == kDescend ? size <= 0 : action == kSkip && size < kBoxHeaderSize;
    if (size > left || too_small) {
      fprintf(stderr, "invalid format Error : size = %d, box_data_size = %d, read_offset = %d.\n", size,
              box_data_size, (int32_t)offset);
      return kCrmError_InvalidFormat;
    }
    switch (action) {
      case kDescend:
        if (crm_movie_parse_box(movie_ref, curComponentType, child, size) != 0) {
          fprintf(stderr, "crm_movie_parse_box Error.\n");
          return kCrmError_InvalidFormat;
        }
        break;
      case kHandler:
        if (size < kHdlrMinSize) {
          fprintf(stderr, "invalid hdlr format Error : size = %d.\n", size);
          return kCrmError_InvalidFormat;
        }
        *curComponentType = kind_of_handler(child + 16);
        break;
      case kSampleTable:
        if (crm_movie_parse_stbl(movie_ref, curComponentType, child, size) != 0) return kCrmError_InvalidFormat;
        break;
      case kCanonUuid:
        if (crm_movie_parse_uuid(movie_ref, child, size) != 0) return kCrmError_InvalidFormat;
        break;
      case kSkip:
        break;
    }
    // Each action above refuses a size below 8 (hdlr below 20, stbl below 9,
    // uuid below 24, containers by their own walk), so the offset only grows.
    offset += size;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Load

static void destroy_ref(tagCRM_MOVIE_REF* movie_ref) {
  if (movie_ref->file) fclose(movie_ref->file);
  free(movie_ref->canonMetadataBox);
  free(movie_ref->crawEntry);
  free(movie_ref->indexTable[kCrmMediaType_Video]);
  free(movie_ref->indexTable[kCrmMediaType_TimedMeta]);
  free(movie_ref);
}

// Reads exactly n bytes; a short read counts as failed. errno is cleared first
// so that a read cut short by the end of the file reports 0, not a stale code.
static bool read_exact(FILE* file, void* buffer, size_t n) {
  errno = 0;
  return fread(buffer, 1, n, file) == n;
}

// Bytes from the current position to the end of the file as measured at open.
static uint64_t bytes_left(FILE* file, uint64_t file_size) {
  off_t pos = ftello(file);
  if (pos < 0 || (uint64_t)pos >= file_size) return 0;
  return file_size - (uint64_t)pos;
}

// Reads and walks one movie box whose header has just been read.
static CrmStatus load_moov(tagCRM_MOVIE_REF* movie_ref, eCrmMediaType* kind, FILE* file, const uint8_t header[8]) {
  int32_t size = read_i32(header);
  if (size < 0) {
    // The size is taken as signed: 2 GiB or more cannot be allocated.
    fprintf(stderr, "crm_movie_load : malloc Error : %d.\n", ENOMEM);
    return kCrmError_InvalidFormat;
  }
  size_t body = (size_t)size - kBoxHeaderSize;
  // A box the rest of the file cannot fill would only fail its read; refuse it
  // before allocating for it.
  if (body > bytes_left(file, movie_ref->fileSize)) {
    fprintf(stderr, "crm_movie_load : moov fread Error : %d.\n", 0);
    return kCrmError_InvalidFormat;
  }
  uint8_t* moov = malloc((size_t)size);
  if (!moov) {
    fprintf(stderr, "crm_movie_load : malloc Error : %d.\n", errno);
    return kCrmError_InvalidFormat;
  }
  memcpy(moov, header, kBoxHeaderSize);
  // An empty movie box (size 8) has nothing to read and counts as a failed read.
  errno = 0;
  if (body == 0 || !read_exact(file, moov + kBoxHeaderSize, body)) {
    fprintf(stderr, "crm_movie_load : moov fread Error : %d.\n", errno);
    free(moov);
    return kCrmError_InvalidFormat;
  }
  CrmStatus status = crm_movie_parse_box(movie_ref, kind, moov, size);
  free(moov);
  if (status != 0) {
    fprintf(stderr, "crm_movie_load : crm_movie_parse_box Error.\n");
    return kCrmError_InvalidFormat;
  }
  return 0;
}

// Checks the brand of an "ftyp" box whose header has just been read and skips
// the rest of it.
static CrmStatus load_ftyp(FILE* file, uint32_t size) {
  uint8_t brand[4];
  if (!read_exact(file, brand, sizeof brand)) {
    fprintf(stderr, "crm_movie_load : ftyp fread Error : %d.\n", errno);
    return kCrmError_InvalidFormat;
  }
  if (memcmp(brand, kBrandCrx, sizeof brand) != 0) {
    fprintf(stderr, "crm_movie_load : unknown brand Error : %08X.\n", read_u32(brand));
    return kCrmError_InvalidFormat;
  }
  if (fseeko(file, (off_t)size - 12, SEEK_CUR) != 0) {
    fprintf(stderr, "crm_movie_load : fseeko Error : %d.\n", errno);
    return kCrmError_InvalidFormat;
  }
  return 0;
}

// Walks the top-level boxes up to the first "mdat" (or the end of the file).
static CrmStatus walk_top_level(tagCRM_MOVIE_REF* movie_ref, FILE* file) {
  eCrmMediaType kind = kCrmMediaType_Unknown;
  uint8_t header[kBoxHeaderSize];
  if (!read_exact(file, header, sizeof header)) return kCrmError_InvalidFormat;
  for (;;) {
    uint32_t size = read_u32(header);
    const uint8_t* type = header + 4;
    if (type_is(type, "mdat")) return 0;
    // Sizes 0 (to the end of the file) and 1 (64-bit size) are not supported;
    // no size below the header's own can be stepped over.
    if (size < kBoxHeaderSize) return 0;
    if (type_is(type, "ftyp")) {
      if (size < 12) return 0;
      if (load_ftyp(file, size) != 0) return kCrmError_InvalidFormat;
    } else if (type_is(type, "moov")) {
      if (load_moov(movie_ref, &kind, file, header) != 0) return kCrmError_InvalidFormat;
    } else if (fseeko(file, (off_t)size - kBoxHeaderSize, SEEK_CUR) != 0) {
      return 0;
    }
    if (!read_exact(file, header, sizeof header)) return 0;
  }
}

static bool load_is_complete(const tagCRM_MOVIE_REF* movie_ref) {
  return movie_ref->crawEntry && movie_ref->canonMetadataBox && movie_ref->indexTable[kCrmMediaType_Video] &&
         movie_ref->indexTable[kCrmMediaType_TimedMeta] &&
         movie_ref->indexTableCount[kCrmMediaType_Video] == movie_ref->indexTableCount[kCrmMediaType_TimedMeta];
}

CrmStatus crm_movie_load(tagCRM_MOVIE_REF** ref, const char* filepath) {
  if (!ref || !filepath) {
    fprintf(stderr, "crm_movie_load : invalid parameter : \"ref\" or \"filepath\".\n");
    return kCrmError_InvalidParameter;
  }
  FILE* file = fopen(filepath, "rb");
  if (!file) {
    fprintf(stderr, "crm_movie_load : fopen Error : %d.\n", errno);
    return kCrmError_InvalidParameter;
  }
  tagCRM_MOVIE_REF* movie_ref = calloc(1, sizeof *movie_ref);
  if (!movie_ref) {
    fprintf(stderr, "crm_movie_load : malloc Error : %d.\n", errno);
    fclose(file);
    return kCrmError_OutOfMemory;
  }
  // Anything but a regular file measures 0 bytes, so nothing in it is trusted
  // to be as large as it claims.
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    movie_ref->fileSize = (uint64_t)st.st_size;
  }
  if (walk_top_level(movie_ref, file) != 0 || !load_is_complete(movie_ref)) {
    destroy_ref(movie_ref);
    fclose(file);
    fprintf(stderr, "crm_movie_load : invalid format Error.\n");
    return kCrmError_InvalidFormat;
  }
  movie_ref->file = file;
  *ref = movie_ref;
  return 0;
}

// ---------------------------------------------------------------------------
// Reads

uint64_t crm_movie_get_frame_count(const tagCRM_MOVIE_REF* movie_ref) {
  if (!movie_ref) {
    fprintf(stderr, "invalid parameter : \"ref\".\n");
    return 0;
  }
  return movie_ref->indexTableCount[kCrmMediaType_Video];
}

static uint64_t read_blob(const tagCRM_MOVIE_REF* movie_ref, bool craw, void* buffer, int32_t bufSize) {
  if (!movie_ref) {
    fprintf(stderr, "invalid parameter : \"ref\".\n");
    return 0;
  }
  const uint8_t* blob = craw ? movie_ref->crawEntry : movie_ref->canonMetadataBox;
  int32_t size = craw ? movie_ref->crawEntrySize : movie_ref->canonMetadataBoxSize;
  if (!blob) {
    fputs(craw ? "craw_entry error.\n" : "canon_metadata_box error.\n", stderr);
    return 0;
  }
  if (!buffer) return (uint64_t)size;
  if (size > bufSize) {
    fprintf(stderr, "buffer size is too small.\n");
    return 0;
  }
  memcpy(buffer, blob, (size_t)size);
  return (uint64_t)size;
}

uint64_t crm_movie_read_canon_metadata_box(const tagCRM_MOVIE_REF* movie_ref, void* buffer, int32_t bufSize) {
  return read_blob(movie_ref, false, buffer, bufSize);
}

uint64_t crm_movie_read_craw_entry(const tagCRM_MOVIE_REF* movie_ref, void* buffer, int32_t bufSize) {
  return read_blob(movie_ref, true, buffer, bufSize);
}

// Sample `sample` of a table that holds it: the last run starting at or before
// it. When every run holds one sample, run i is sample i.
static tagCRM_INDEX_ENTRY lookup_entry(const tagCRM_MOVIE_REF* movie_ref, eCrmMediaType kind, uint64_t sample) {
  const tagCRM_INDEX_RUN* runs = movie_ref->indexTable[kind];
  uint32_t count = movie_ref->indexRunCount[kind];
  assert(sample < movie_ref->indexTableCount[kind] && count > 0 && runs[0].firstSample == 0);
  uint32_t lo = 0;
  if (count == movie_ref->indexTableCount[kind]) {
    lo = (uint32_t)sample;
  } else {
    for (uint32_t hi = count; hi - lo > 1;) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (runs[mid].firstSample <= sample) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
  }
  const tagCRM_INDEX_RUN* run = &runs[lo];
  return (tagCRM_INDEX_ENTRY){run->offset + (sample - run->firstSample) * run->size, run->size};
}

int crm_movie_index_entry(const tagCRM_MOVIE_REF* movie_ref, eCrmMediaType componentType, uint64_t sample,
                          tagCRM_INDEX_ENTRY* entry) {
  if (!movie_ref || componentType >= kCrmMediaType_Num || !movie_ref->indexTable[componentType] ||
      sample >= movie_ref->indexTableCount[componentType]) {
    return 0;
  }
  *entry = lookup_entry(movie_ref, componentType, sample);
  return 1;
}

uint64_t crm_movie_read_handler(eCrmMediaType componentType, tagCRM_MOVIE_REF* movie_ref, uint64_t frameNo,
                                void* buffer, int32_t bufSize) {
  assert(componentType < kCrmMediaType_Num);
  if (!movie_ref) {
    fprintf(stderr, "invalid parameter : \"ref\".\n");
    return 0;
  }
  if (!movie_ref->file) {
    fprintf(stderr, "FILE handle error.\n");
    return 0;
  }
  uint64_t count = movie_ref->indexTableCount[componentType];
  if (frameNo >= count) {
    fprintf(stderr, "invalid parameter : movie_ref->indexTableCount[componentType] = %llu, frameNo = %llu.\n",
            (unsigned long long)count, (unsigned long long)frameNo);
    return 0;
  }
  const tagCRM_INDEX_ENTRY entry = lookup_entry(movie_ref, componentType, frameNo);
  if (!buffer) return entry.size;
  uint32_t capacity = bufSize < 0 ? 0 : (uint32_t)bufSize;
  if (entry.size > capacity) {
    fprintf(stderr, "internal Error : index_entry->size = %d, bufSize = %d.\n", (int32_t)entry.size, bufSize);
    return 0;
  }
  // The index never holds a sample ending beyond INT64_MAX, so the cast holds.
  if (fseeko(movie_ref->file, (off_t)entry.offset, SEEK_SET) != 0) {
    fprintf(stderr, "fseeko Error : %d.\n", errno);
    return 0;
  }
  if (entry.size == 0 || !read_exact(movie_ref->file, buffer, entry.size)) {
    fprintf(stderr, "fread Error : %d.\n", errno);
    return 0;
  }
  return entry.size;
}

uint64_t crm_movie_read_timed_meta(tagCRM_MOVIE_REF* movie_ref, uint64_t frameNo, void* buffer, int32_t bufSize) {
  return crm_movie_read_handler(kCrmMediaType_TimedMeta, movie_ref, frameNo, buffer, bufSize);
}

uint64_t crm_movie_read_compressed_frame(tagCRM_MOVIE_REF* movie_ref, uint64_t frameNo, void* buffer,
                                         int32_t bufSize) {
  return crm_movie_read_handler(kCrmMediaType_Video, movie_ref, frameNo, buffer, bufSize);
}

CrmStatus crm_movie_close(tagCRM_MOVIE_REF* movie_ref) {
  if (!movie_ref) return 0;
  destroy_ref(movie_ref);
  return 0;
}
