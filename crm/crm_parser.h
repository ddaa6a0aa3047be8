/*
 * crm_parser: reads a Canon Cinema RAW Light movie file (.CRM, ISO base media
 * file format, major brand "crx ") and hands out what the Canon CRM SDK needs
 * besides the file: a copy of the Canon metadata box, a copy of the video
 * track's "CRAW" sample description entry, and each frame's compressed video
 * sample and timed-metadata sample. It decodes nothing.
 *
 * Ownership. crm_movie_load creates a tagCRM_MOVIE_REF that owns everything it
 * points to (the two blob copies, the two index tables and the open file);
 * crm_movie_close releases all of it. The caller owns every buffer it passes
 * in; the parser never keeps a pointer to one.
 *
 * Diagnostics. Every failure prints one or more lines to stderr, innermost
 * step first, each ending in "\n"; the wording of each line is part of the
 * contract (callers and tests compare it byte for byte). The parser never ends
 * the process.
 *
 * Two-call pattern. Every crm_movie_read_* call with a null buffer returns the
 * byte count of the item and touches neither caller memory nor the file (its
 * position does not move). With a buffer it copies the item if it fits into
 * bufSize bytes and returns its byte count; the bytes land at the start of the
 * buffer. 0 means failure (the reason is on stderr); the reference stays usable.
 *
 * Threads. The parser takes no locks and starts no threads. A reference has one
 * file position and each sample read is a seek plus a read, so one reference
 * must not be used by two threads at once. Separate references, even on the
 * same file, are independent: give each thread its own.
 */
#ifndef TAVRO_CRM_CRM_PARSER_H_
#define TAVRO_CRM_CRM_PARSER_H_

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of crm_movie_load and the box walk; 0 is success. */
typedef uint32_t CrmStatus;
#define kCrmError_InvalidParameter ((CrmStatus)0x80000021u) /* null argument; fopen failed */
#define kCrmError_OutOfMemory ((CrmStatus)0x80000003u)      /* the reference could not be allocated */
#define kCrmError_Internal ((CrmStatus)0x80000025u)         /* box walk only, never returned by a load */
#define kCrmError_InvalidFormat ((CrmStatus)0x80000051u)    /* every other load failure */

/* Track kinds; the first kCrmMediaType_Num are the indexed ones. */
typedef enum eCrmMediaType {
  kCrmMediaType_Video = 0,     /* handler "vide" */
  kCrmMediaType_TimedMeta = 1, /* handler "meta" */
  kCrmMediaType_Num = 2,
  kCrmMediaType_Unknown = 3 /* any other handler; also "no track being indexed" */
} eCrmMediaType;

/* Where sample i (frame i) of a track lies in the file, as
 * crm_movie_index_entry hands it out. */
typedef struct tagCRM_INDEX_ENTRY {
  uint64_t offset; /* absolute position of the sample's first byte */
  uint32_t size;   /* byte count of the sample */
} tagCRM_INDEX_ENTRY;

/* Samples that lie back to back in the file with one size: sample
 * firstSample + k is at offset + k * size, for every sample up to the next
 * run's firstSample (the table's count for the last run). A table is stored
 * as runs so that it costs memory in proportion to the tables the file
 * stores, not to the sample count it claims: a constant sample size gives at
 * most one run per chunk, a size table at most one per size entry. */
typedef struct tagCRM_INDEX_RUN {
  uint64_t offset;      /* of the run's first sample */
  uint32_t firstSample; /* number of the run's first sample */
  uint32_t size;        /* byte count of each of its samples */
} tagCRM_INDEX_RUN;

/* One opened file. Complete after a successful load and unchanged afterwards,
 * except for the file position that every sample read moves. */
typedef struct tagCRM_MOVIE_REF {
  tagCRM_INDEX_RUN* indexTable[kCrmMediaType_Num]; /* runs by firstSample; null until that kind is indexed */
  uint64_t indexTableCount[kCrmMediaType_Num];     /* samples in each table */
  uint8_t* canonMetadataBox;                       /* the whole Canon metadata "uuid" box */
  int32_t canonMetadataBoxSize;
  uint8_t* crawEntry; /* the whole "CRAW" sample description entry */
  int32_t crawEntrySize;
  FILE* file; /* opened "rb"; set only once the load has succeeded */
  /* Private to the load: the file's byte count when it was opened. It bounds
   * what a sample table may claim. */
  uint64_t fileSize;
  uint32_t indexRunCount[kCrmMediaType_Num]; /* runs in each table */
} tagCRM_MOVIE_REF;

/* Opens and indexes the file at filepath. On 0 stores a new reference in *ref;
 * on failure stores nothing and leaves nothing allocated or open. Returns 0,
 * kCrmError_InvalidParameter, kCrmError_OutOfMemory or kCrmError_InvalidFormat.
 * 0 means: both blobs were copied, both tracks were indexed and the two tables
 * have the same number of entries, so every frame below the frame count has a
 * video sample and a timed-metadata sample. Lines printed:
 *   "crm_movie_load : invalid parameter : \"ref\" or \"filepath\".\n"
 *   "crm_movie_load : fopen Error : %d.\n"            (errno)
 *   "crm_movie_load : malloc Error : %d.\n"           (errno; also a movie box
 *                                                      of 2 GiB or more, ENOMEM)
 *   "crm_movie_load : ftyp fread Error : %d.\n"
 *   "crm_movie_load : unknown brand Error : %08X.\n"  (brand as a number)
 *   "crm_movie_load : fseeko Error : %d.\n"
 *   "crm_movie_load : moov fread Error : %d.\n"       (also a movie box larger
 *                                                      than the rest of the file,
 *                                                      refused before allocating;
 *                                                      errno 0 for a short read)
 *   "crm_movie_load : crm_movie_parse_box Error.\n"
 *   "crm_movie_load : invalid format Error.\n"        (last line of every failure
 *                                                      after the allocation)
 * A top-level box whose size field is below 8 (the unsupported "to end of file"
 * and 64-bit forms included), or an "ftyp" box shorter than 12 bytes, ends the
 * walk like a box that cannot be skipped; the final checks then decide. Nothing
 * after the first "mdat" box is read. */
CrmStatus crm_movie_load(tagCRM_MOVIE_REF** ref, const char* filepath);

/* Number of video frames, or 0 (with "invalid parameter : \"ref\".\n") for a
 * null reference. */
uint64_t crm_movie_get_frame_count(const tagCRM_MOVIE_REF* movie_ref);

/* Two-call reads of the blobs. Null reference: "invalid parameter : \"ref\".\n";
 * blob absent: "canon_metadata_box error.\n" / "craw_entry error.\n"; blob
 * larger than bufSize (a negative bufSize holds nothing): "buffer size is too
 * small.\n". Each returns 0 after its line. */
uint64_t crm_movie_read_canon_metadata_box(const tagCRM_MOVIE_REF* movie_ref, void* buffer, int32_t bufSize);
uint64_t crm_movie_read_craw_entry(const tagCRM_MOVIE_REF* movie_ref, void* buffer, int32_t bufSize);

/* Two-call reads of frame frameNo's samples; both are crm_movie_read_handler
 * for their kind. Lines, each followed by a 0 result:
 *   "invalid parameter : \"ref\".\n"
 *   "FILE handle error.\n"
 *   "invalid parameter : movie_ref->indexTableCount[componentType] = %llu, frameNo = %llu.\n"
 *   "internal Error : index_entry->size = %d, bufSize = %d.\n"  (does not fit)
 *   "fseeko Error : %d.\n"
 *   "fread Error : %d.\n"   (short read, a sample of size 0 included; errno 0
 *                            when the file simply ends) */
uint64_t crm_movie_read_timed_meta(tagCRM_MOVIE_REF* movie_ref, uint64_t frameNo, void* buffer, int32_t bufSize);
uint64_t crm_movie_read_compressed_frame(tagCRM_MOVIE_REF* movie_ref, uint64_t frameNo, void* buffer,
                                         int32_t bufSize);

/* Sample `sample` of the `componentType` table, found by a binary search over
 * the table's runs (one array access when every run holds one sample). Returns
 * 1 and fills *entry, or 0, printing nothing and leaving *entry alone, when the
 * reference is null, the kind is not indexed or the sample is not below its
 * count. Reads nothing from the file and moves no file position. */
int crm_movie_index_entry(const tagCRM_MOVIE_REF* movie_ref, eCrmMediaType componentType, uint64_t sample,
                          tagCRM_INDEX_ENTRY* entry);

/* Closes the file and releases the reference and all it owns. Null is allowed.
 * Returns 0. */
CrmStatus crm_movie_close(tagCRM_MOVIE_REF* movie_ref);

/* ---- Private steps of the load, declared here so tests can drive them. ---- */

/* Walks one box held whole in memory (header included), descending
 * "moov" > "trak" > "mdia" > "minf" and acting on "hdlr", "stbl" and "uuid".
 * *curComponentType is the walk state of the load (read and written).
 * Returns 0, kCrmError_Internal (box too small to walk, size disagreeing with
 * the header, trailing bytes too few for a header) or kCrmError_InvalidFormat.
 * Lines of its own:
 *   "internal Error : box_data_size = %d.\n"
 *   "internal Error : box_data_size = %d, this_box_size = %d.\n"
 *   "invalid format Error : box_data_size = %d, read_offset = %d.\n"
 *   "invalid format Error : size = %d, box_data_size = %d, read_offset = %d.\n"
 *       (a child larger than what is left, and also any skipped child, or
 *        container child of size 0 or less, whose size is below 8 so that the
 *        walk cannot step over it)
 *   "invalid hdlr format Error : size = %d.\n"
 *   "crm_movie_parse_box Error.\n"  (after a failed descent, one per level) */
CrmStatus crm_movie_parse_box(tagCRM_MOVIE_REF* movie_ref, eCrmMediaType* curComponentType,
                              const uint8_t* box_data, int32_t box_data_size);

/* Reads one "stbl" box for the current kind and builds its index table; on
 * success sets *curComponentType back to kCrmMediaType_Unknown. Every failure
 * ends with "crm_movie_parse_stbl Error.\n" and returns kCrmError_InvalidFormat.
 * Its own lines, besides those of the steps below:
 *   "invalid format Error : size = %d, stbl_data_size = %d, read_offset = %d.\n"
 *       (a child larger than what is left, or a skipped child below 8 bytes)
 *   "invalid format Error : stbl_data_size = %d, read_offset = %d.\n"
 *       (a child header that would reach past the end of the box)
 *   "invalid stsd format Error : size = %d.\n"   (15 bytes or less; also exactly
 *       16 bytes, no room for an entry, while entry_count is 1 or more)
 *   "invalid format Error : size = %d, stsd_data_size = %d, read_offset = %d.\n"
 *       (a sample description entry below 8 bytes or running past its box)
 *   "invalid format Error : stsd_data_size = %d, read_offset = %d.\n"
 *       (fewer bytes left in the entries area than an entry header)
 *   "invalid stsc format Error : size = %d.\n"
 *   "invalid stsc format Error : size = %d, entry_count = %d.\n"
 *   "invalid stsz format Error : size = %d.\n"
 *   "invalid stsz format Error : size = %d, sample_count = %d.\n"
 *       (sample_count 0; a size table that does not fit its box; a constant
 *        sample size whose samples together are larger than the file, or
 *        with more samples than the file has 16-byte units)
 *   "invalid co64 format Error : size = %d.\n"
 *   "invalid co64 format Error : size = %d, entry_count = %d.\n"
 *   "malloc Error : %d.\n"
 *   "crm_movie_parse_stsd_entry Error.\n"  (after a failed "CRAW" copy; the
 *       walk goes on and the load fails later unless another copy is made)
 * A sample table without all of "stsc", "stsz" and "co64" (one that keeps its
 * chunk offsets in "stco", for example) prints only the final line. */
CrmStatus crm_movie_parse_stbl(tagCRM_MOVIE_REF* movie_ref, eCrmMediaType* curComponentType,
                               const uint8_t* stbl_data, int32_t stbl_data_size);

/* Reads one sample description entry (bounds already checked): while the
 * current kind is video, a "CRAW" entry is copied whole, replacing an earlier
 * copy. Returns 0, or kCrmError_OutOfMemory after "malloc Error : %d.\n". */
CrmStatus crm_movie_parse_stsd_entry(tagCRM_MOVIE_REF* movie_ref, eCrmMediaType curComponentType,
                                     const uint8_t* entry_data, int32_t entry_size);

/* The sample tables of one "stbl" box, as the index builder takes them. */
typedef struct tagCRM_STSC_ENTRY {
  uint32_t firstChunk;            /* 1-based */
  int32_t samplesPerChunk;        /* below 1: the chunk has no samples */
  uint32_t sampleDescriptionIndex; /* not used */
} tagCRM_STSC_ENTRY;

/* Builds indexTable[componentType] from the sample-to-chunk entries, the size
 * table (one element = every sample has that size), the sample count and the
 * chunk offsets. Its time and memory grow with the chunks and the size table,
 * never with a count that one constant size claims. Lines, each followed by
 * "crm_movie_make_index_table Error.\n":
 *   "invalid parameter : \"movie_ref->indexTable[currentComponentType]\".\n"
 *   "malloc Error : %d.\n"
 *   "invalid stsc format Error : stsz_sample_count = %d, sample_counter = %d.\n"
 *       (the chunks place more samples than the count; or fewer, checked before
 *        anything is allocated, with the number they place)
 *   "invalid co64 format Error : chunk_offset = %llu, sample_counter = %d.\n"
 *       (a sample that would end beyond the largest offset a seek can reach)
 * Returns 0 or kCrmError_InvalidFormat. */
CrmStatus crm_movie_make_index_table(tagCRM_MOVIE_REF* movie_ref, eCrmMediaType componentType,
                                     const tagCRM_STSC_ENTRY* stsc, uint32_t stsc_entry_count,
                                     const uint32_t* size_table, uint32_t size_entry_count,
                                     uint32_t stsz_sample_count, const uint64_t* chunk_offsets,
                                     uint32_t chunk_count);

/* Copies a "uuid" box of the movie box whose user type is the Canon metadata
 * box's. Lines: "crm_movie_parse_uuid Error.\n" (below 24 bytes, or after
 * "malloc Error : %d.\n"). Returns 0 or kCrmError_InvalidFormat. */
CrmStatus crm_movie_parse_uuid(tagCRM_MOVIE_REF* movie_ref, const uint8_t* uuid_data, int32_t uuid_data_size);

/* The read behind crm_movie_read_compressed_frame (kCrmMediaType_Video) and
 * crm_movie_read_timed_meta (kCrmMediaType_TimedMeta). */
uint64_t crm_movie_read_handler(eCrmMediaType componentType, tagCRM_MOVIE_REF* movie_ref, uint64_t frameNo,
                                void* buffer, int32_t bufSize);

/* The user type of the Canon metadata box, in file order. */
extern const uint8_t CRM_UUID_CANON_METADATA_BOX[16];

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_CRM_CRM_PARSER_H_ */
