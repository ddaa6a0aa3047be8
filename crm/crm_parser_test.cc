/*
 * Exercises a loader for CRM movie files by building clips in memory or on disk, loading them, and
 * comparing indexes, bytes, status codes and exact stderr lines with what the writer produced.
 * Test clips start as a small set of options that a case reshapes, often through a hook that edits
 * the box tree before it is encoded, so a malformed file is a valid one with a single difference.
 * The index builder and the box walk are also called directly on a zeroed reference; there the
 * test frees the index table itself, while loaded movies are closed through the parser. Many
 * expected messages contain byte sizes that depend on the layout of the three-frame clip, and one
 * test pins those sizes. Randomised tables and byte-by-byte damage cover inputs that the
 * hand-written cases do not list.
 */
#include "crm_parser.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "box.h"
#include "clip.h"
#include "tools/testsupport/temp_dir.h"

// Index entries compare and print whole; the type is the parser's, so these
// live where argument-dependent lookup finds them.
inline bool operator==(const tagCRM_INDEX_ENTRY& a, const tagCRM_INDEX_ENTRY& b) {
  // Both fields take part, so comparing two vectors of entries catches a sample with the right
  // offset but the wrong size.
  return a.offset == b.offset && a.size == b.size;
}
inline void PrintTo(const tagCRM_INDEX_ENTRY& e, std::ostream* os) {
  *os << "(" << e.offset << ", " << e.size << ")";
}

namespace {

using crmclip::Box;
using crmclip::Bytes;
using crmclip::ByteWriter;
using crmclip::ClipOptions;
using crmclip::ClipSummary;
using crmclip::make_box;

// The error lines that close every failure at each level.
const std::string kStblError = "crm_movie_parse_stbl Error.\n";
// Printed once by each level whose nested box walk failed. A bad hdlr therefore yields two of
// these (trak, moov), a bad stbl yields three (mdia, trak, moov), and a fault in moov's own list
// of children yields none.
const std::string kBoxError = "crm_movie_parse_box Error.\n";
const std::string kLoadBoxError = "crm_movie_load : crm_movie_parse_box Error.\n";
const std::string kInvalidFormat = "crm_movie_load : invalid format Error.\n";
// A failure inside a track's sample table passes minf > mdia > trak > moov.
const std::string kFromSampleTable = kStblError + kBoxError + kBoxError + kBoxError + kLoadBoxError + kInvalidFormat;

// A small clip that encodes in a moment.
ClipOptions small_clip(uint32_t frames = 3) {
  // The frame count sets the size of the tables in each track. With three frames and one sample
  // per chunk, stsz takes 20 + 3 * 4 = 32 bytes and co64 takes 16 + 3 * 8 = 40, and the malformed
  // cases quote sums built on these.
  ClipOptions o;
  o.frames = frames;
  o.width = 16;
  o.height = 16;
  o.quality = 30;
  o.threads = 1;
  return o;
}

// Runs f and returns what it wrote to stderr.
std::string stderr_of(const std::function<void()>& f) {
  // GoogleTest allows one stderr capturer at a time, so f must not call this function again.
  // Failed expectations inside f are reported on stdout and do not mix with the captured text. A
  // fatal assertion inside f leaves only f, not the calling test.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// The text is converted char by char to unsigned bytes, so values from 0x80 up compare equal to
// what the writer emitted.
Bytes read_file(const std::string& path) {
  const std::string text = tavro::testsupport::read_file(path);
  return Bytes(text.begin(), text.end());
}

// There is no range check: offset + size must not exceed bytes.size(). Callers pass offsets and
// sizes from the writer's summary, or constants that lie within the file they built.
Bytes slice(const Bytes& bytes, uint64_t offset, uint64_t size) {
  return Bytes(bytes.begin() + std::ptrdiff_t(offset), bytes.begin() + std::ptrdiff_t(offset + size));
}

// The box at a path under moov's first video (or n-th) track, for edits.
Box& track_box(Box& moov, int track, const std::string& path) {
  // Tracks are numbered by their order among the trak boxes, so in the default layout 0 is the
  // video track and 1 the timed metadata. A track number past the end throws from at(). The
  // returned reference points into moov's own tree, so inserting siblings next to the box can move
  // it.
  std::vector<Box*> traks = moov.children_of_type("trak");
  Box* found = traks.at(size_t(track))->find(path);
  if (!found) throw std::runtime_error("no " + path);
  return *found;
}

// Replaces the box of type `type` in the video track's sample table.
void replace_in_stbl(Box& moov, int track, const std::string& type, Box replacement) {
  // The track argument chooses the sample table, so the same helper also edits the timed-metadata
  // track. Only the first child of the type is replaced, and it keeps its place, so the order of
  // the boxes does not change. The replacement's own type is not checked.
  Box& stbl = track_box(moov, track, "mdia/minf/stbl");
  for (Box& child : stbl.children) {
    if (child.type == type) {
      child = std::move(replacement);
      return;
    }
  }
  // Throwing makes a case fail loudly if the writer stops emitting the box, where otherwise the
  // clip would go out unedited.
  throw std::runtime_error("no " + type);
}

// Gives each test its own temporary folder along with helpers that write a clip or raw bytes there
// and load a path while capturing stderr. A movie returned by load() belongs to the test, which
// has to close it.
class CrmParserTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on to
  // build file names from an empty folder path.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // Uses EXPECT because a function that returns a value cannot hold an ASSERT. After a failed
  // write the path is still returned, and the load that follows fails as well.
  std::string write_clip(const ClipOptions& o, ClipSummary* summary = nullptr) {
    std::string path = dir_ / ("clip" + std::to_string(files_++) + ".crm");
    std::string error;
    EXPECT_TRUE(crmclip::write_clip(path, o, &error, summary)) << error;
    return path;
  }

  // Writes the bytes exactly as given, for files that the clip writer would not produce.
  std::string write_bytes(const Bytes& bytes) {
    std::string path = dir_ / ("raw" + std::to_string(files_++) + ".crm");
    std::string error;
    EXPECT_TRUE(crmclip::write_file(path, bytes, &error)) << error;
    return path;
  }

  // Loads path; keeps the reference for TearDown-free use by the test.
  CrmStatus load(const std::string& path, std::string* err, tagCRM_MOVIE_REF** movie) {
    // The status leaves through the captured variable because stderr_of() returns only the text.
    // *movie is handed straight to the parser, so tests start it at null and can check that a
    // failed load leaves it so.
    CrmStatus status = 0;
    *err = stderr_of([&] { status = crm_movie_load(movie, path.c_str()); });
    return status;
  }

  tavro::testsupport::TempDir dir_{"crm_parser_test"};
  // Shared by both write helpers: a clip followed by raw bytes gives clip0.crm and raw1.crm, so a
  // test can hold several files at once.
  size_t files_ = 0;  // names every file apart
};

// ---------------------------------------------------------------------------
// Loading well-formed clips of several layouts: every frame reads back the
// bytes the writer put there.

struct LayoutCase {
  // Doubles as the GoogleTest parameter name, so it may contain only letters, digits and
  // underscores and must be unique within the suite.
  const char* name;
  // Applied to the options after small_clip() has filled them in, so a case states only what
  // differs.
  std::function<void(ClipOptions&)> shape;
};

// Without this GoogleTest would print the parameter as raw bytes; with it a failure shows the case
// name.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base next to the one the fixture already has.
class CrmParserLayoutTest : public CrmParserTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(CrmParserLayoutTest, EveryFrameReadsBackWhatWasWritten) {
  // Five frames match the list of frame numbers read below, and leave a partial chunk when two
  // samples share one: 2, 2, then 1.
  ClipOptions o = small_clip(5);
  GetParam().shape(o);
  ClipSummary summary;
  std::string path = write_clip(o, &summary);
  // The file as written is the reference for the frame bytes, cut at the offsets the writer
  // reported and not at those the parser computed.
  Bytes file = read_file(path);

  tagCRM_MOVIE_REF* movie = nullptr;
  std::string err;
  ASSERT_EQ(load(path, &err, &movie), 0u) << err;
  EXPECT_EQ(err, "");
  ASSERT_NE(movie, nullptr);
  ASSERT_EQ(crm_movie_get_frame_count(movie), o.frames);

  // The expected box is rebuilt from the same options, including the byte order, so the
  // BigEndianTiff case compares against big-endian content.
  Bytes canon = crmclip::canon_metadata_box(o.texts, o.big_endian_tiff).encode();
  Bytes blob(canon.size());
  // A null buffer with size 0 asks for the size only. The second call passes a buffer of exactly
  // that size, which has to be enough.
  ASSERT_EQ(crm_movie_read_canon_metadata_box(movie, nullptr, 0), canon.size());
  ASSERT_EQ(crm_movie_read_canon_metadata_box(movie, blob.data(), int32_t(blob.size())), canon.size());
  EXPECT_EQ(blob, canon);
  Bytes craw = crmclip::craw_entry(uint16_t(o.width), uint16_t(o.height));
  // Resizes and zeroes the buffer, so bytes left from the canon box cannot make the comparison
  // pass.
  blob.assign(craw.size(), 0);
  ASSERT_EQ(crm_movie_read_craw_entry(movie, nullptr, 0), craw.size());
  ASSERT_EQ(crm_movie_read_craw_entry(movie, blob.data(), int32_t(blob.size())), craw.size());
  EXPECT_EQ(blob, craw);

  // Out of order, so every read really seeks.
  for (uint32_t f : {4u, 0u, 2u, 1u, 3u}) {
    SCOPED_TRACE(f);
    // The same two-step protocol as for the blobs: ask for the size, allocate, read. The size is
    // checked against the writer before it is used to allocate.
    uint64_t size = crm_movie_read_compressed_frame(movie, f, nullptr, 0);
    ASSERT_EQ(size, summary.video_sizes[f]);
    Bytes frame(size);
    ASSERT_EQ(crm_movie_read_compressed_frame(movie, f, frame.data(), int32_t(size)), size);
    EXPECT_EQ(frame, slice(file, summary.video_offsets[f], size));
    // A timed-metadata sample is 16 bytes in these clips, and its content depends on the frame
    // number, so reading the wrong sample shows up in the comparison.
    Bytes meta(16);
    ASSERT_EQ(crm_movie_read_timed_meta(movie, f, nullptr, 0), 16u);
    ASSERT_EQ(crm_movie_read_timed_meta(movie, f, meta.data(), 16), 16u);
    EXPECT_EQ(meta, crmclip::timed_meta_sample(f));
  }
  EXPECT_EQ(crm_movie_close(movie), 0u);
}

// Each layout must give the same result through a different path. Two samples per chunk make three
// chunks for five frames, and eight per chunk exceeds the frame count, so one chunk holds all
// five. The rest vary byte order, box order, or boxes that the parser has to step over.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CrmParserLayoutTest,
    testing::Values(
        LayoutCase{"OneSamplePerChunk", [](ClipOptions&) {}},
        // (1, 2, 1) then (3, 1, 1): a partial last chunk.
        LayoutCase{"TwoSamplesPerChunk", [](ClipOptions& o) { o.samples_per_chunk = 2; }},
        LayoutCase{"OneChunkForAll", [](ClipOptions& o) { o.samples_per_chunk = 8; }},
        LayoutCase{"NoFtyp", [](ClipOptions& o) { o.ftyp = false; }},
        LayoutCase{"AudioTrackWalkedOver", [](ClipOptions& o) { o.audio_track = true; }},
        LayoutCase{"BigEndianTiff", [](ClipOptions& o) { o.big_endian_tiff = true; }},
        LayoutCase{"UnknownTopLevelBoxSkipped",
                   [](ClipOptions& o) {
                     // The box is appended as the last child of moov and takes 8 + 100 = 108
                     // bytes, so the walk has to use its size to arrive exactly at the end of
                     // moov.
                     o.edit_moov = [](Box& moov) { moov.add(make_box("free", Bytes(100, 7))); };
                   }},
        LayoutCase{"Co64BeforeStsc",
                   [](ClipOptions& o) {
                     // Moves the chunk offsets ahead of the tables that give them meaning, in both
                     // tracks. An index built while the boxes are being walked, and not after
                     // them, would fail here.
                     o.edit_moov = [](Box& moov) {
                       for (int track = 0; track < 2; ++track) {
                         auto& children = track_box(moov, track, "mdia/minf/stbl").children;
                         // Rotates the last child to the front and keeps the others in order:
                         // stsd, stts, stsc, stsz, co64 becomes co64, stsd, stts, stsc, stsz.
                         std::rotate(children.begin(), children.end() - 1, children.end());
                         // If the writer stopped placing co64 last, the rotation would move
                         // another box and the case would no longer test its name.
                         EXPECT_EQ(children.front().type, "co64");
                       }
                     };
                   }},
        LayoutCase{"MetaTrackFirst",
                   [](ClipOptions& o) {
                     // The swap exchanges whole track boxes, handlers included. It shows that the
                     // parser takes a track's kind from its handler and not from its position.
                     o.edit_moov = [](Box& moov) {
                       auto traks = moov.children_of_type("trak");
                       std::swap(*traks[0], *traks[1]);
                     };
                   }},
        LayoutCase{"UuidOfAnotherKindSkipped",
                   [](ClipOptions& o) {
                     o.edit_moov = [](Box& moov) {
                       // The remaining thirteen bytes are zero through aggregate initialisation.
                       // The 40 bytes of payload keep the box clear of the size check that
                       // UuidTooSmall triggers, so only its identifier sets it apart.
                       const uint8_t other[16] = {1, 2, 3};
                       moov.add(crmclip::uuid_box(other, Bytes(40, 9)));
                     };
                   }}),
    [](const testing::TestParamInfo<LayoutCase>& case_info) { return std::string(case_info.param.name); });

// ---------------------------------------------------------------------------
// The index builder, on the tables directly.

struct IndexCase {
  const char* name;
  // Each entry gives the first chunk it applies to, counted from 1, and a signed number of samples
  // per chunk. Zero and negative numbers both place no samples.
  std::vector<tagCRM_STSC_ENTRY> stsc;
  std::vector<uint32_t> sizes;  // one element: constant size
  // The count that the stsz box would claim. It is kept apart from the length of sizes so that a
  // case can claim more or fewer samples than the chunks place.
  uint32_t sample_count;
  std::vector<uint64_t> chunks;
  std::vector<tagCRM_INDEX_ENTRY> expected;  // empty: fails
  // A run covers samples of one size that follow each other in the file. Sizes 5, 5, 5, 9 packed
  // from offset 0 take two runs; five different sizes take five; equal sizes split by a gap
  // between chunks take one on each side.
  uint32_t runs;                              // what the table holds on success
  std::string lines;                          // stderr
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

// Builds the video table of `ref` from a case's tables; returns the status and
// sets *err to what was printed.
CrmStatus build_index(tagCRM_MOVIE_REF* ref, const IndexCase& c, std::string* err) {
  // The length of sizes tells the builder whether the size is constant: one element applies to all
  // samples. ref must start with an empty video slot, because a second table of a kind is refused,
  // and after success the caller frees the table.
  CrmStatus status = 0;
  *err = stderr_of([&] {
    status = crm_movie_make_index_table(ref, kCrmMediaType_Video, c.stsc.data(), uint32_t(c.stsc.size()),
                                        c.sizes.data(), uint32_t(c.sizes.size()), c.sample_count, c.chunks.data(),
                                        uint32_t(c.chunks.size()));
  });
  return status;
}

// Every entry of a table through the accessor, and one past the end refused.
std::vector<tagCRM_INDEX_ENTRY> entries_of(const tagCRM_MOVIE_REF& ref, eCrmMediaType kind) {
  // Materialises one entry per sample, so it suits only small counts; the test with nearly 2^32
  // samples probes single entries.
  std::vector<tagCRM_INDEX_ENTRY> entries(ref.indexTableCount[kind]);
  for (uint64_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(crm_movie_index_entry(&ref, kind, i, &entries[i]), 1) << i;
  }
  // Starts at a recognisable value to show that a refused lookup leaves the offset in the output
  // untouched.
  tagCRM_INDEX_ENTRY past{7, 7};
  EXPECT_EQ(crm_movie_index_entry(&ref, kind, entries.size(), &past), 0);
  EXPECT_EQ(past.offset, 7u);
  return entries;
}

class CrmIndexTest : public testing::TestWithParam<IndexCase> {};

TEST_P(CrmIndexTest, BuildsIndex) {
  const IndexCase& c = GetParam();
  // Value initialisation zeroes the reference, which the builder needs: a slot that is not null
  // counts as already indexed.
  tagCRM_MOVIE_REF ref{};
  std::string err;
  CrmStatus status = build_index(&ref, c, &err);
  EXPECT_EQ(err, c.lines);
  // An empty expectation marks a case that must fail. Such a build leaves the slot null, so there
  // is nothing to free on this path.
  if (c.expected.empty()) {
    EXPECT_EQ(status, kCrmError_InvalidFormat);
    EXPECT_EQ(ref.indexTable[kCrmMediaType_Video], nullptr);
    return;
  }
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(ref.indexTableCount[kCrmMediaType_Video], c.expected.size());
  EXPECT_EQ(entries_of(ref, kCrmMediaType_Video), c.expected);
  EXPECT_EQ(ref.indexRunCount[kCrmMediaType_Video], c.runs);
  // This reference did not come from a load and is not closed, so the table is released directly.
  // The same holds in the other tests that call the builder themselves.
  std::free(ref.indexTable[kCrmMediaType_Video]);
}

const std::string kIndexError = "crm_movie_make_index_table Error.\n";
// The largest signed 64-bit file offset. A sample may end exactly on it but not beyond it.
constexpr uint64_t kMaxOffset = INT64_MAX;

// OneEntryStepPerChunk shows the walk: chunk 1 uses entry 0 (1 sample), chunk 2 moves to entry 1
// (2) although entry 2 also starts there, and chunk 3 moves to entry 2 (3), six in all. Offset
// errors quote the start of the chunk and the number of the failing sample. A chunk at kMaxOffset
// - 1500 with samples of 1000 bytes fits sample 0, while sample 1 would end 500 past the limit, so
// it fails on the offset before sample 2 can exceed the count.
INSTANTIATE_TEST_SUITE_P(
    Tables, CrmIndexTest,
    testing::Values(
        IndexCase{"ConstantSizeOneChunk", {{1, 3, 1}}, {1000}, 3, {4096},
                  {{4096, 1000}, {5096, 1000}, {6096, 1000}}, 1, ""},
        IndexCase{"TwoEntriesThreeChunks", {{1, 2, 1}, {3, 1, 1}}, {10, 20, 30, 40, 50}, 5, {100, 200, 300},
                  {{100, 10}, {110, 20}, {200, 30}, {230, 40}, {300, 50}}, 5, ""},
        // First and last sample of each chunk, over three sample-to-chunk entries.
        IndexCase{"ConstantSizeSeveralChunksAndStscRuns", {{1, 2, 1}, {3, 3, 1}, {4, 1, 1}}, {8}, 8,
                  {100, 300, 1000, 2000},
                  {{100, 8}, {108, 8}, {300, 8}, {308, 8}, {1000, 8}, {1008, 8}, {1016, 8}, {2000, 8}}, 4, ""},
        // Chunks that follow each other in the file hold one run between them.
        IndexCase{"ConstantSizeChunksBackToBack", {{1, 2, 1}}, {4}, 6, {0, 8, 16},
                  {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}}, 1, ""},
        IndexCase{"SizeTableEqualSizesBackToBack", {{1, 4, 1}}, {5, 5, 5, 9}, 4, {0},
                  {{0, 5}, {5, 5}, {10, 5}, {15, 9}}, 2, ""},
        IndexCase{"SizeTableWithAnEmptySample", {{1, 3, 1}}, {0, 3, 3}, 3, {10}, {{10, 0}, {10, 3}, {13, 3}}, 2, ""},
        // Entry 0 applies from the first chunk whatever its first_chunk says.
        IndexCase{"FirstEntryAppliesFromChunkOne", {{5, 2, 1}}, {7}, 4, {0, 50},
                  {{0, 7}, {7, 7}, {50, 7}, {57, 7}}, 2, ""},
        // The entry moves at most one step per chunk.
        IndexCase{"OneEntryStepPerChunk", {{1, 1, 1}, {2, 2, 1}, {2, 3, 1}}, {1}, 6, {0, 10, 20},
                  {{0, 1}, {10, 1}, {11, 1}, {20, 1}, {21, 1}, {22, 1}}, 3, ""},
        IndexCase{"ChunkWithNoSamples", {{1, 1, 1}, {2, 0, 1}, {3, -4, 1}, {4, 1, 1}}, {5}, 2, {0, 10, 20, 30},
                  {{0, 5}, {30, 5}}, 2, ""},
        IndexCase{"MoreSamplesThanCount", {{1, 3, 1}}, {1000}, 2, {4096}, {}, 0,
                  "invalid stsc format Error : stsz_sample_count = 2, sample_counter = 2.\n" + kIndexError},
        IndexCase{"MoreSamplesThanCountInALaterChunk", {{1, 2, 1}}, {1}, 3, {0, 10}, {}, 0,
                  "invalid stsc format Error : stsz_sample_count = 3, sample_counter = 3.\n" + kIndexError},
        IndexCase{"SizeTableWithMoreSamplesThanCount", {{1, 2, 1}}, {1, 2, 3}, 3, {0, 100}, {}, 0,
                  "invalid stsc format Error : stsz_sample_count = 3, sample_counter = 3.\n" + kIndexError},
        // Entries the chunks never fill are refused rather than handed out.
        IndexCase{"FewerSamplesThanCount", {{1, 2, 1}}, {1000}, 5, {0, 4096}, {}, 0,
                  "invalid stsc format Error : stsz_sample_count = 5, sample_counter = 4.\n" + kIndexError},
        IndexCase{"SampleBeyondLargestOffset", {{1, 2, 1}}, {1000}, 2, {0x7ffffffffffffc00ull}, {}, 0,
                  "invalid co64 format Error : chunk_offset = 9223372036854774784, sample_counter = 1.\n" +
                      kIndexError},
        IndexCase{"FirstSampleOfALaterChunkBeyondLargestOffset", {{1, 1, 1}}, {10}, 2, {0, kMaxOffset - 5}, {}, 0,
                  "invalid co64 format Error : chunk_offset = 9223372036854775802, sample_counter = 1.\n" +
                      kIndexError},
        IndexCase{"SizeTableSampleBeyondLargestOffset", {{1, 2, 1}}, {1, 16}, 2, {kMaxOffset - 8}, {}, 0,
                  "invalid co64 format Error : chunk_offset = 9223372036854775799, sample_counter = 1.\n" +
                      kIndexError},
        IndexCase{"LastSampleEndsAtTheLargestOffset", {{1, 2, 1}}, {1000}, 2, {kMaxOffset - 2000},
                  {{kMaxOffset - 2000, 1000}, {kMaxOffset - 1000, 1000}}, 1, ""},
        // Sample by sample, the offset of a sample within the count is checked
        // first, and the first sample beyond the count fails as such.
        IndexCase{"OffsetCheckedBeforeTheCount", {{1, 3, 1}}, {1000}, 2, {kMaxOffset - 1500}, {}, 0,
                  "invalid co64 format Error : chunk_offset = 9223372036854774307, sample_counter = 1.\n" +
                      kIndexError},
        IndexCase{"CountCheckedBeforeTheOffsetOfASampleBeyondIt", {{1, 3, 1}}, {1000}, 2, {kMaxOffset - 2000}, {},
                  0, "invalid stsc format Error : stsz_sample_count = 2, sample_counter = 2.\n" + kIndexError}),
    [](const testing::TestParamInfo<IndexCase>& case_info) { return std::string(case_info.param.name); });

// A count that a constant size claims costs one run per chunk, whatever its
// size: nearly 2^32 samples in two chunks.
TEST(CrmIndexTest, AClaimedCountCostsOneRunPerChunk) {
  // The largest value the signed samples-per-chunk field can hold. Twice that is 4294967294, which
  // still fits the unsigned 32-bit count.
  constexpr uint32_t kPerChunk = INT32_MAX;
  constexpr uint32_t kCount = 2 * kPerChunk;
  // The first chunk ends just below 2^35 (16 bytes times 2^31 - 1), far from 2^40. The gap keeps
  // the two chunks from merging into one run.
  const uint64_t second = uint64_t{1} << 40;
  IndexCase c{"", {{1, int32_t(kPerChunk), 1}}, {16}, kCount, {0, second}, {}, 0, ""};
  tagCRM_MOVIE_REF ref{};
  std::string err;
  ASSERT_EQ(build_index(&ref, c, &err), 0u) << err;
  EXPECT_EQ(ref.indexTableCount[kCrmMediaType_Video], kCount);
  EXPECT_EQ(ref.indexRunCount[kCrmMediaType_Video], 2u);
  // Probes the first, second and last sample of both chunks, where a lookup that is off by one
  // would land in the wrong run. The last sample of chunk one is 2147483646, at offset
  // 34359738336, so the product has to be computed in 64 bits.
  const std::pair<uint64_t, uint64_t> probes[] = {{0, 0},
                                                  {1, 16},
                                                  {kPerChunk - 1, uint64_t{16} * (kPerChunk - 1)},
                                                  {kPerChunk, second},
                                                  {kPerChunk + 1, second + 16},
                                                  {kCount - 1, second + uint64_t{16} * (kPerChunk - 1)}};
  for (auto [sample, offset] : probes) {
    tagCRM_INDEX_ENTRY e{};
    ASSERT_EQ(crm_movie_index_entry(&ref, kCrmMediaType_Video, sample, &e), 1) << sample;
    EXPECT_EQ(e, (tagCRM_INDEX_ENTRY{offset, 16})) << sample;
  }
  // Three lookups that must return 0: a sample equal to the count, a kind that has no table, and a
  // null reference.
  tagCRM_INDEX_ENTRY e{};
  EXPECT_EQ(crm_movie_index_entry(&ref, kCrmMediaType_Video, kCount, &e), 0);
  EXPECT_EQ(crm_movie_index_entry(&ref, kCrmMediaType_TimedMeta, 0, &e), 0);  // not indexed
  EXPECT_EQ(crm_movie_index_entry(nullptr, kCrmMediaType_Video, 0, &e), 0);
  std::free(ref.indexTable[kCrmMediaType_Video]);
}

// The table as the format defines it, sample by sample: each chunk's samples
// in turn, the sample-to-chunk entry moving at most one step per chunk.
// Returns the entries, or sets *lines to the failure's lines.
std::vector<tagCRM_INDEX_ENTRY> expand_index(const IndexCase& c, std::string* lines) {
  // Large enough for both messages with their longest numbers, which stay under 100 characters.
  char line[160];
  std::vector<tagCRM_INDEX_ENTRY> entries;
  // The first pass only counts. A shortfall has to be reported ahead of anything else, even when
  // one of the samples would also lie beyond the largest offset.
  uint64_t placed = 0;
  size_t j = 0;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    // Chunk numbers in the table start at 1, hence i + 1. This is an if and not a loop because the
    // entry advances at most once per chunk, even when several later entries already apply.
    if (j + 1 < c.stsc.size() && i + 1 >= c.stsc[j + 1].firstChunk) ++j;
    placed += uint64_t(std::max(c.stsc[j].samplesPerChunk, 0));
  }
  if (placed < c.sample_count) {
    std::snprintf(line, sizeof line, "invalid stsc format Error : stsz_sample_count = %d, sample_counter = %d.\n",
                  int32_t(c.sample_count), int32_t(placed));
    *lines = line + kIndexError;
    return {};
  }
  // The second pass walks the chunks again from the first entry, this time placing samples.
  j = 0;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    if (j + 1 < c.stsc.size() && i + 1 >= c.stsc[j + 1].firstChunk) ++j;
    uint64_t pos = c.chunks[i];
    for (int32_t k = 0; k < c.stsc[j].samplesPerChunk; ++k) {
      const uint32_t s = uint32_t(entries.size());
      // Checked before the size is looked up, so sizes[s] stays inside a table that holds
      // sample_count elements. This order also decides which of two possible errors is reported.
      if (s == c.sample_count) {
        std::snprintf(line, sizeof line, "invalid stsc format Error : stsz_sample_count = %d, sample_counter = %d.\n",
                      int32_t(c.sample_count), int32_t(s));
        *lines = line + kIndexError;
        return {};
      }
      const uint32_t size = c.sizes.size() == 1 ? c.sizes[0] : c.sizes[s];
      // Subtracting the size from the limit keeps the comparison from wrapping, whatever pos is;
      // size has 32 bits, so the subtraction itself cannot go below zero.
      if (pos > kMaxOffset - size) {
        // Reports the start of the chunk and not pos, as the builder does. For a chunk at
        // kMaxOffset - 8 with sizes 1 and 16, the message quotes kMaxOffset - 8 and sample 1.
        std::snprintf(line, sizeof line, "invalid co64 format Error : chunk_offset = %llu, sample_counter = %d.\n",
                      (unsigned long long)c.chunks[i], int32_t(s));
        *lines = line + kIndexError;
        return {};
      }
      entries.push_back({pos, size});
      pos += size;
    }
  }
  return entries;
}

// Tables drawn at random, small enough to expand sample by sample, with
// chunks that often follow each other in the file, offsets near the largest
// one and counts one off what the chunks place: the table, or the failure and
// its lines, are those of the sample-by-sample form.
TEST(CrmIndexTest, EveryEntryAsTheSampleBySampleForm) {
  // A fixed starting state makes all 3000 rounds repeat exactly, so the round number in the trace
  // is enough to reproduce a failure.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&](uint32_t bound) {
    // A multiply-and-add generator that relies on unsigned wrap-around. The result is taken from
    // the upper bits because the low bits of such a generator repeat after short periods. bound
    // must not be zero.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t((state >> 33) % bound);
  };
  int outcomes[2] = {};  // built, failed
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    IndexCase c{};
    const bool constant = next(2) == 0;
    // One to six chunks.
    const uint32_t chunk_count = 1 + next(6);
    for (uint32_t e = 0, n = 1 + next(4); e < n; ++e) {
      // The first chunk ranges from 1 to chunk_count + 1 in no particular order, so some entries
      // never apply. Samples per chunk range from -1 to 4. Braced initialisers are evaluated left
      // to right, which keeps the sequence of draws well defined.
      c.stsc.push_back({1 + next(chunk_count + 1), int32_t(next(6)) - 1, 1});
    }
    // Worked out before the tables are complete, because both the claimed count and the chunk
    // positions depend on it.
    std::vector<uint32_t> per_chunk;  // samples of each chunk, as the walk assigns them
    size_t j = 0;
    uint32_t placed = 0;
    for (uint32_t i = 0; i < chunk_count; ++i) {
      if (j + 1 < c.stsc.size() && i + 1 >= c.stsc[j + 1].firstChunk) ++j;
      per_chunk.push_back(uint32_t(std::max(c.stsc[j].samplesPerChunk, 0)));
      placed += per_chunk.back();
    }
    // Gives one less than, exactly, or one more than what the chunks place, and never less than 1.
    // With four samples placed the count is 3, 4 or 5: the first fails on a surplus sample, the
    // last on the shortfall. With none placed it is 1.
    c.sample_count = std::max(placed + next(3), 2u) - 1;
    if (constant) {
      // Zero about a quarter of the time, otherwise 1 to 12 bytes.
      c.sizes = {next(4) == 0 ? 0u : 1 + next(12)};
    } else {
      // Sizes stay within 0 to 3 so that neighbours are often equal, which makes runs merge inside
      // a size table too.
      for (uint32_t s = 0; s < c.sample_count; ++s) c.sizes.push_back(next(4) == 0 ? 0u : 1 + next(3));
    }
    // About a quarter of the rounds start within 79 bytes of the largest offset, so that some
    // samples cross it. Positions may pass INT64_MAX here, but they stay far below the 64-bit
    // wrap.
    uint64_t pos = next(4) == 0 ? kMaxOffset - next(80) : next(1000);
    for (uint32_t i = 0, s = 0; i < chunk_count; ++i) {
      c.chunks.push_back(pos);
      for (uint32_t k = 0; k < per_chunk[i]; ++k, ++s) {
        // A count one below what the chunks place leaves the size table one short. The surplus
        // sample then advances the position by 1, merely to place the chunks that follow.
        pos += constant ? c.sizes[0] : s < c.sizes.size() ? c.sizes[s] : 1;
      }
      // In about two thirds of the draws the next chunk starts right where this one ends, which is
      // where runs have to join across chunks.
      if (next(3) == 0) pos += next(50);
    }
    std::string lines;
    const std::vector<tagCRM_INDEX_ENTRY> want = expand_index(c, &lines);
    tagCRM_MOVIE_REF ref{};
    std::string err;
    const CrmStatus status = build_index(&ref, c, &err);
    // The text is compared before the status, so a round that fails for a different reason than
    // the reference form stops the test here.
    ASSERT_EQ(err, lines);
    ++outcomes[lines.empty() ? 0 : 1];
    if (!lines.empty()) {
      ASSERT_EQ(status, kCrmError_InvalidFormat);
      continue;
    }
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(entries_of(ref, kCrmMediaType_Video), want);
    // The upper bound on storage: with a constant size at most one run per chunk, since chunks
    // without samples add none, and with a size table at most one per sample.
    EXPECT_LE(ref.indexRunCount[kCrmMediaType_Video], constant ? c.chunks.size() : c.sample_count);
    std::free(ref.indexTable[kCrmMediaType_Video]);
  }
  // Guards the generator: if nearly all rounds were built, or nearly all refused, the comparison
  // would cover only one of the two outcomes.
  EXPECT_GT(outcomes[0], 300);
  EXPECT_GT(outcomes[1], 300);
}

TEST(CrmIndexTest, SecondTableOfAKindIsRefused) {
  tagCRM_MOVIE_REF ref{};
  // Lives on the stack and must not reach free(). That is why the reference is neither closed nor
  // has its table freed at the end.
  tagCRM_INDEX_RUN existing[1] = {{0, 0, 1}};
  ref.indexTable[kCrmMediaType_TimedMeta] = existing;
  // One chunk with one sample of one byte: the tables are valid in themselves, so the occupied
  // slot is the only ground for refusal.
  tagCRM_STSC_ENTRY stsc{1, 1, 1};
  uint32_t size = 1;
  uint64_t chunk = 0;
  CrmStatus status = 0;
  std::string err = stderr_of([&] {
    status = crm_movie_make_index_table(&ref, kCrmMediaType_TimedMeta, &stsc, 1, &size, 1, 1, &chunk, 1);
  });
  EXPECT_EQ(status, kCrmError_InvalidFormat);
  EXPECT_EQ(err, "invalid parameter : \"movie_ref->indexTable[currentComponentType]\".\n" + kIndexError);
  // The refusal must leave the earlier table in its slot, neither freed nor replaced.
  EXPECT_EQ(ref.indexTable[kCrmMediaType_TimedMeta], existing);
}

// The worked example through a whole file: one chunk at 4096 with three
// samples of 1000 bytes; frame 2 is read from 6096.
TEST_F(CrmParserTest, ConstantSizeTrackReadsFromComputedOffsets) {
  // Both tracks use the same shape, one chunk of three samples of constant size, and differ only
  // in entry, size and chunk offset.
  auto track_stbl = [](Bytes entry, uint32_t sample_size, uint64_t chunk) {
    Box stbl = make_box("stbl");
    stbl.add(crmclip::stsd_box({entry}));
    stbl.add(crmclip::stsc_box({{1, 3, 1}}));
    stbl.add(crmclip::stsz_box(sample_size, 3));
    stbl.add(crmclip::co64_box({chunk}));
    return stbl;
  };
  Box moov = make_box("moov");
  moov.add(crmclip::canon_metadata_box({}));
  moov.add(crmclip::trak_box(1, "vide", track_stbl(crmclip::craw_entry(64, 32), 1000, 4096), 24000, 3003));
  moov.add(crmclip::trak_box(2, "meta", track_stbl(crmclip::ctmd_entry(), 16, 8000), 24000, 3003));
  // Encoded once without media data to learn how long the front of the file is. The chunk offsets
  // are fixed numbers, so adding the media box does not change the size of the movie box.
  Bytes file = crmclip::encode_all({crmclip::ftyp_box(), moov});
  // The front of the file and the 8-byte mdat header must end before 4096, or the first chunk
  // would overlap them.
  ASSERT_LT(file.size() + 8, 4096u);
  // Chosen so that the file is exactly 8100 bytes long. The video samples take 4096 to 7096 and
  // the three metadata samples 8000 to 8048, so both chunks lie inside it.
  Box mdat = make_box("mdat", Bytes(8100 - file.size() - 8, 0));
  file = crmclip::encode_all({crmclip::ftyp_box(), moov, mdat});
  // Only frame 2 gets a pattern and the rest of the media data stays zero, so a read from a wrong
  // offset gives different bytes.
  for (size_t i = 0; i < 1000; ++i) file[6096 + i] = uint8_t(i * 7);
  std::string path = write_bytes(file);

  tagCRM_MOVIE_REF* movie = nullptr;
  std::string err;
  ASSERT_EQ(load(path, &err, &movie), 0u) << err;
  tagCRM_INDEX_ENTRY entry{};
  ASSERT_EQ(crm_movie_index_entry(movie, kCrmMediaType_Video, 2, &entry), 1);
  EXPECT_EQ(entry.offset, 6096u);
  Bytes frame(1000);
  ASSERT_EQ(crm_movie_read_compressed_frame(movie, 2, frame.data(), 1000), 1000u);
  EXPECT_EQ(frame, slice(file, 6096, 1000));
  crm_movie_close(movie);
}

// ---------------------------------------------------------------------------
// Load failures: status and the exact lines, innermost first.

struct FailureCase {
  const char* name;
  std::function<void(ClipOptions&)> shape;  // of a small clip
  // The status that the load returns, which need not be the status of the inner level where the
  // fault was found: the box walk on its own reports an internal error for faults that the load
  // reports as an invalid format.
  CrmStatus status;
  std::string lines;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CrmParserFailureTest : public CrmParserTest, public testing::WithParamInterface<FailureCase> {};

// The whole stderr text is compared, so a missing, extra or reordered line fails just as a wrong
// status does. The reference has to stay null, which leaves nothing to close.
TEST_P(CrmParserFailureTest, FailsWithItsLines) {
  const FailureCase& c = GetParam();
  ClipOptions o = small_clip();
  c.shape(o);
  std::string path = write_clip(o);
  tagCRM_MOVIE_REF* movie = nullptr;
  std::string err;
  EXPECT_EQ(load(path, &err, &movie), c.status);
  EXPECT_EQ(err, c.lines);
  EXPECT_EQ(movie, nullptr);
}

// Edits the movie box of a clip.
std::function<void(ClipOptions&)> edit(std::function<void(Box&)> f) {
  // Captures f by value because the returned function runs long after this call has ended, when
  // the clip is written.
  return [f](ClipOptions& o) { o.edit_moov = f; };
}

// A box whose true content is `payload` but whose size field says `size`.
Box sized(const std::string& type, Bytes payload, uint32_t size) {
  // The size field replaces the real size in the encoded box, and the parent still grows by the
  // real bytes. Values from 0x80000000 up appear as negative numbers in the parser's messages, so
  // 0xfffffff0 is printed as -16.
  Box b = make_box(type, std::move(payload));
  b.size_field = size;
  return b;
}

// In the messages, size is what the box claims and read_offset counts from the start of the
// enclosing box. A child inserted second in moov starts at 8 + 108 = 116, and a bare 8-byte header
// grows moov from 1223 to 1231. Cases that expect only the final line are faults found once the
// walk has finished, such as a blob that never turned up.
INSTANTIATE_TEST_SUITE_P(
    Malformed, CrmParserFailureTest,
    testing::Values(
        FailureCase{"IsomBrand", [](ClipOptions& o) { o.brand = "isom"; }, kCrmError_InvalidFormat,
                    "crm_movie_load : unknown brand Error : 69736F6D.\n" + kInvalidFormat},
        FailureCase{"MoovAfterMdat", [](ClipOptions& o) { o.moov_after_mdat = true; }, kCrmError_InvalidFormat,
                    kInvalidFormat},
        FailureCase{"StcoInsteadOfCo64", [](ClipOptions& o) { o.stco = true; }, kCrmError_InvalidFormat,
                    kFromSampleTable},
        FailureCase{"SecondVideoTrack", [](ClipOptions& o) { o.second_video_track = true; },
                    kCrmError_InvalidFormat,
                    "invalid parameter : \"movie_ref->indexTable[currentComponentType]\".\n"
                    "crm_movie_make_index_table Error.\n" +
                        kFromSampleTable},
        FailureCase{"CountsDiffer",
                    [](ClipOptions& o) {
                      // Each track is consistent in itself. Only comparing the two sample counts,
                      // 120 against 119, can refuse the clip, so no inner level prints a line.
                      o.frames = 120;
                      o.meta_frames = 119;
                    },
                    kCrmError_InvalidFormat, kInvalidFormat},
        FailureCase{"NoCanonBox", [](ClipOptions& o) { o.canon_box = false; }, kCrmError_InvalidFormat,
                    kInvalidFormat},
        FailureCase{"NoCrawEntry", [](ClipOptions& o) { o.craw_entry = false; }, kCrmError_InvalidFormat,
                    kInvalidFormat},
        FailureCase{"StsdEntryCountZero", edit([](Box& moov) {
                      // The entry is present, but the count field says zero. The parser then keeps
                      // no CRAW entry, and the load fails at its final check.
                      replace_in_stbl(moov, 0, "stsd", crmclip::stsd_box({crmclip::craw_entry(16, 16)}, 0));
                    }),
                    kCrmError_InvalidFormat, kInvalidFormat},
        // The CRAW entry of a timed-metadata track is walked and not kept.
        FailureCase{"CrawOnlyInMetaTrack", edit([](Box& moov) {
                      replace_in_stbl(moov, 0, "stsd", crmclip::stsd_box({crmclip::ctmd_entry()}));
                      replace_in_stbl(moov, 1, "stsd", crmclip::stsd_box({crmclip::craw_entry(16, 16)}));
                    }),
                    kCrmError_InvalidFormat, kInvalidFormat},
        FailureCase{"UuidTooSmall", edit([](Box& moov) { moov.add(make_box("uuid", Bytes(12, 0))); }),
                    kCrmError_InvalidFormat, "crm_movie_parse_uuid Error.\n" + kLoadBoxError + kInvalidFormat},
        FailureCase{"HdlrTooSmall", edit([](Box& moov) {
                      track_box(moov, 0, "mdia/hdlr") = make_box("hdlr", Bytes(4, 0));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid hdlr format Error : size = 12.\n" + kBoxError + kBoxError + kLoadBoxError +
                        kInvalidFormat},
        // Handler before media information is the format's order; after it, the
        // sample table is read under no kind and skipped.
        FailureCase{"MinfBeforeHdlr", edit([](Box& moov) {
                      auto& children = track_box(moov, 0, "mdia").children;
                      std::swap(children[1], children[2]);
                    }),
                    kCrmError_InvalidFormat, kInvalidFormat},
        FailureCase{"StsdOfSixteenBytesWithEntries", edit([](Box& moov) {
                      // The 16 bytes are the header (8), version and flags (4) and the entry count
                      // (4). The count promises one entry, but no bytes follow.
                      replace_in_stbl(moov, 0, "stsd", crmclip::full_box("stsd", 0, 0, ByteWriter().u32(1).take()));
                    }),
                    kCrmError_InvalidFormat, "invalid stsd format Error : size = 16.\n" + kFromSampleTable},
        FailureCase{"StsdTooSmall", edit([](Box& moov) { replace_in_stbl(moov, 0, "stsd", make_box("stsd", Bytes(7, 0))); }),
                    kCrmError_InvalidFormat, "invalid stsd format Error : size = 15.\n" + kFromSampleTable},
        FailureCase{"StsdEntryPastItsBox", edit([](Box& moov) {
                      // The entry is 86 bytes long, so its big-endian size ends in 0x56, and
                      // setting the byte before it makes 0x156 = 342. The box holds only 16 + 86 =
                      // 102 bytes.
                      Bytes entry = crmclip::craw_entry(16, 16);
                      entry[2] = 0x01;  // claims 256 + 86 bytes
                      replace_in_stbl(moov, 0, "stsd", crmclip::stsd_box({entry}));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid format Error : size = 342, stsd_data_size = 102, read_offset = 16.\n" +
                        kFromSampleTable},
        FailureCase{"StsdEntryOfSizeZero", edit([](Box& moov) {
                      // An entry of size zero would leave the read position where it is, so the
                      // walk has to refuse it and not step by it. The box is 16 + 8 + 86 = 110
                      // bytes long.
                      replace_in_stbl(moov, 0, "stsd", crmclip::stsd_box({Bytes(8, 0), crmclip::craw_entry(16, 16)}));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid format Error : size = 0, stsd_data_size = 110, read_offset = 16.\n" + kFromSampleTable},
        FailureCase{"StsdEntryHeaderPastItsBox", edit([](Box& moov) {
                      // Three stray bytes follow the entry: the next header would start at 16 + 86
                      // = 102 in a box of 105 bytes, too few for the 8 bytes it needs.
                      Bytes entries = crmclip::craw_entry(16, 16);
                      entries.insert(entries.end(), {0, 0, 0});
                      replace_in_stbl(moov, 0, "stsd", crmclip::stsd_box({entries}));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid format Error : stsd_data_size = 105, read_offset = 102.\n" + kFromSampleTable},
        FailureCase{"StscNoEntries", edit([](Box& moov) { replace_in_stbl(moov, 0, "stsc", crmclip::stsc_box({})); }),
                    kCrmError_InvalidFormat,
                    "invalid stsc format Error : size = 16, entry_count = 0.\n" + kFromSampleTable},
        FailureCase{"StscCountPastItsBox", edit([](Box& moov) {
                      // One entry makes the box 16 + 12 = 28 bytes long. The claimed count times
                      // 12 does not fit in 32 bits, so the comparison with the box size must not
                      // overflow.
                      replace_in_stbl(moov, 0, "stsc", crmclip::stsc_box({{1, 1, 1}}, 0x7fffffff));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid stsc format Error : size = 28, entry_count = 2147483647.\n" + kFromSampleTable},
        FailureCase{"StscTooSmall", edit([](Box& moov) { replace_in_stbl(moov, 0, "stsc", make_box("stsc", Bytes(4, 0))); }),
                    kCrmError_InvalidFormat, "invalid stsc format Error : size = 12.\n" + kFromSampleTable},
        FailureCase{"StszTooSmall", edit([](Box& moov) { replace_in_stbl(moov, 0, "stsz", make_box("stsz", Bytes(8, 0))); }),
                    kCrmError_InvalidFormat, "invalid stsz format Error : size = 16.\n" + kFromSampleTable},
        FailureCase{"StszNoSamplesConstant", edit([](Box& moov) { replace_in_stbl(moov, 1, "stsz", crmclip::stsz_box(16, 0)); }),
                    kCrmError_InvalidFormat,
                    "invalid stsz format Error : size = 20, sample_count = 0.\n" + kFromSampleTable},
        FailureCase{"StszNoSamplesTable", edit([](Box& moov) { replace_in_stbl(moov, 0, "stsz", crmclip::stsz_box(0, 0)); }),
                    kCrmError_InvalidFormat,
                    "invalid stsz format Error : size = 20, sample_count = 0.\n" + kFromSampleTable},
        FailureCase{"StszTablePastItsBox", edit([](Box& moov) {
                      // Two sizes give 20 + 2 * 4 = 28 bytes, while the three samples claimed
                      // would need 32.
                      replace_in_stbl(moov, 0, "stsz", crmclip::stsz_box(0, 3, {100, 100}));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid stsz format Error : size = 28, sample_count = 3.\n" + kFromSampleTable},
        // A constant size lets a tiny box claim any count: no more samples than
        // the file has 16-byte units, so the index never outgrows the file.
        FailureCase{"StszCountBeyondTheFile", edit([](Box& moov) {
                      // The sample-to-chunk table is changed along with the count so that the two
                      // agree. The count check against the file size is then what refuses the box,
                      // and not a mismatch between the tables.
                      replace_in_stbl(moov, 1, "stsz", crmclip::stsz_box(16, 0x7fffffff));
                      replace_in_stbl(moov, 1, "stsc", crmclip::stsc_box({{1, 0x7fffffff, 1}}));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid stsz format Error : size = 20, sample_count = 2147483647.\n" + kFromSampleTable},
        // A constant size whose samples together could not fit in the file.
        FailureCase{"StszSamplesLargerThanTheFile", edit([](Box& moov) {
                      // Three samples of 0x10000000 bytes add up to 768 MiB, although the count of
                      // three is plausible on its own.
                      replace_in_stbl(moov, 1, "stsz", crmclip::stsz_box(0x10000000, 3));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid stsz format Error : size = 20, sample_count = 3.\n" + kFromSampleTable},
        FailureCase{"Co64NoEntries", edit([](Box& moov) { replace_in_stbl(moov, 0, "co64", crmclip::co64_box({})); }),
                    kCrmError_InvalidFormat,
                    "invalid co64 format Error : size = 16, entry_count = 0.\n" + kFromSampleTable},
        FailureCase{"Co64CountPastItsBox", edit([](Box& moov) {
                      // Two offsets give 16 + 2 * 8 = 32 bytes, while three would need 40.
                      replace_in_stbl(moov, 0, "co64", crmclip::co64_box({1, 2}, 3));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid co64 format Error : size = 32, entry_count = 3.\n" + kFromSampleTable},
        FailureCase{"Co64TooSmall", edit([](Box& moov) { replace_in_stbl(moov, 0, "co64", make_box("co64", Bytes(0))); }),
                    kCrmError_InvalidFormat, "invalid co64 format Error : size = 8.\n" + kFromSampleTable},
        FailureCase{"UnfilledEntries", edit([](Box& moov) {
                      // Three chunks of one sample each place three of the five claimed samples.
                      // The stsz box itself passes its checks, so the fault surfaces only when the
                      // index is built.
                      replace_in_stbl(moov, 0, "stsz", crmclip::stsz_box(100, 5));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid stsc format Error : stsz_sample_count = 5, sample_counter = 3.\n" + kIndexError +
                        kFromSampleTable},
        FailureCase{"StblTooSmall", edit([](Box& moov) { track_box(moov, 0, "mdia/minf/stbl") = make_box("stbl"); }),
                    kCrmError_InvalidFormat, kFromSampleTable},
        // stbl of a video track: 8 + stsd 102 + stts 24 + stsc 28 + stsz 32 + co64 40 = 234.
        FailureCase{"StblChildHeaderPastTheEnd", edit([](Box& moov) {
                      // The added box claims 8 bytes but occupies 12. The table grows from 234 to
                      // 246, the walk steps to 234 + 8 = 242, and the 4 bytes left cannot hold
                      // another header.
                      track_box(moov, 0, "mdia/minf/stbl").add(sized("free", Bytes(4, 0), 8));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid format Error : stbl_data_size = 246, read_offset = 242.\n" + kFromSampleTable},
        FailureCase{"StblChildOfSizeZero", edit([](Box& moov) {
                      // Placed first, so the fault lies at offset 8, right after the table's own
                      // header. The 16 extra bytes make the table 234 + 16 = 250 long.
                      auto& stbl = track_box(moov, 0, "mdia/minf/stbl");
                      stbl.children.insert(stbl.children.begin(), sized("free", Bytes(8, 0), 0));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid format Error : size = 0, stbl_data_size = 250, read_offset = 8.\n" + kFromSampleTable},
        FailureCase{"StblChildLargerThanLeft", edit([](Box& moov) {
                      auto& stbl = track_box(moov, 0, "mdia/minf/stbl");
                      stbl.children.insert(stbl.children.begin(), sized("stts", Bytes(8, 0), 0x7ffffff0));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid format Error : size = 2147483632, stbl_data_size = 250, read_offset = 8.\n" +
                        kFromSampleTable},
        FailureCase{"StblChildNegativeSize", edit([](Box& moov) {
                      // A negative size on a type the parser knows is caught by that box's own
                      // size check, which is why the message names stsz and not the table walk.
                      auto& stbl = track_box(moov, 0, "mdia/minf/stbl");
                      stbl.children.insert(stbl.children.begin(), sized("stsz", Bytes(8, 0), 0xfffffff0));
                    }),
                    kCrmError_InvalidFormat, "invalid stsz format Error : size = -16.\n" + kFromSampleTable},
        FailureCase{"ContainerChildOfSizeFour", edit([](Box& moov) {
                      // A size of 4 is smaller than the header that holds it. It is the nested
                      // walk of trak that refuses it, so one more error line appears than in the
                      // cases where moov's own walk finds the fault.
                      moov.children.insert(moov.children.begin() + 1, sized("trak", Bytes(0), 4));
                    }),
                    kCrmError_InvalidFormat,
                    "internal Error : box_data_size = 4.\n" + kBoxError + kLoadBoxError + kInvalidFormat},
        FailureCase{"ContainerChildOfSizeZero", edit([](Box& moov) {
                      moov.children.insert(moov.children.begin() + 1, sized("trak", Bytes(0), 0));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid format Error : size = 0, box_data_size = 1231, read_offset = 116.\n" + kLoadBoxError +
                        kInvalidFormat},
        FailureCase{"SkippedChildNegativeSize", edit([](Box& moov) {
                      // As a signed number the size is -2147483648. Stepping by it would move the
                      // walk backwards, so it is refused even for a type that is otherwise
                      // skipped.
                      moov.children.insert(moov.children.begin() + 1, sized("free", Bytes(0), 0x80000000));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid format Error : size = -2147483648, box_data_size = 1231, read_offset = 116.\n" +
                        kLoadBoxError + kInvalidFormat},
        FailureCase{"ChildLargerThanLeft", edit([](Box& moov) {
                      // The child starts at 1223 in a box that is now 1231 bytes long: 8 bytes are
                      // left and it claims 9.
                      moov.add(sized("free", Bytes(0), 9));
                    }),
                    kCrmError_InvalidFormat,
                    "invalid format Error : size = 9, box_data_size = 1231, read_offset = 1223.\n" + kLoadBoxError +
                        kInvalidFormat},
        FailureCase{"TrailingBytesTooFewForAHeader", edit([](Box& moov) { moov.add(sized("free", Bytes(4, 0), 8)); }),
                    kCrmError_InvalidFormat,
                    "invalid format Error : box_data_size = 1235, read_offset = 1231.\n" + kLoadBoxError +
                        kInvalidFormat}),
    [](const testing::TestParamInfo<FailureCase>& case_info) { return std::string(case_info.param.name); });

// The expected sizes above are those of a small clip's movie box; if the
// writer's layout changes they must change with it.
TEST_F(CrmParserTest, SmallClipHasTheSizesTheCasesAssume) {
  ClipOptions o = small_clip();
  Box* moov_seen = nullptr;
  Box copy;
  // The movie box is reachable only inside the hook, so it is copied there. The pointer serves
  // just to show that the hook ran.
  o.edit_moov = [&](Box& moov) {
    copy = moov;
    moov_seen = &copy;
  };
  write_clip(o);
  ASSERT_NE(moov_seen, nullptr);
  EXPECT_EQ(copy.size(), 1223u);
  EXPECT_EQ(copy.children[0].type, "mvhd");
  EXPECT_EQ(copy.children[0].size(), 108u);  // so the second child starts at 116
  EXPECT_EQ(track_box(copy, 0, "mdia/minf/stbl").size(), 234u);
  EXPECT_EQ(track_box(copy, 0, "mdia/minf/stbl/stsd").size(), 102u);
}

// Files built byte by byte, for the top-level walk.
struct RawCase {
  const char* name;
  std::function<Bytes()> build;
  std::string lines;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class CrmParserRawTest : public CrmParserTest, public testing::WithParamInterface<RawCase> {};

// Builds a clip in memory and keeps only its movie box, taken from the edit hook. The result has
// no ftyp or media data, so a case can put whatever it wants around it.
Bytes moov_of_small_clip() {
  Box moov;
  ClipOptions o = small_clip();
  o.edit_moov = [&](Box& m) { moov = m; };
  Bytes ignored;
  std::string error;
  crmclip::build_clip(o, &ignored, &error);
  return moov.encode();
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_P(CrmParserRawTest, FailsWithItsLines) {
  std::string path = write_bytes(GetParam().build());
  tagCRM_MOVIE_REF* movie = nullptr;
  std::string err;
  EXPECT_EQ(load(path, &err, &movie), kCrmError_InvalidFormat);
  EXPECT_EQ(err, GetParam().lines);
  EXPECT_EQ(movie, nullptr);
}

// These faults end the top-level loop, so no box-walk lines appear. An empty moov and one cut by a
// single byte print the same message, since neither read delivers the content as a whole. A size
// of 1, which announces a 64-bit size in ISO media files, also ends the walk here.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, CrmParserRawTest,
    testing::Values(
        RawCase{"EmptyFile", [] { return Bytes(); }, kInvalidFormat},
        RawCase{"ShortHeader", [] { return Bytes(5, 0); }, kInvalidFormat},
        RawCase{"EmptyMoov", [] { return concat({crmclip::ftyp_box().encode(), make_box("moov").encode()}); },
                "crm_movie_load : moov fread Error : 0.\n" + kInvalidFormat},
        RawCase{"MoovCutShort",
                [] {
                  Bytes moov = moov_of_small_clip();
                  // The size field still states the full length, so the file ends one byte before
                  // the box does.
                  moov.resize(moov.size() - 1);
                  return moov;
                },
                "crm_movie_load : moov fread Error : 0.\n" + kInvalidFormat},
        // Sizes the walk cannot step by end it; a movie box after them is never seen.
        RawCase{"TopLevelSizeZero",
                [] { return concat({sized("free", {}, 0).encode(), moov_of_small_clip()}); }, kInvalidFormat},
        RawCase{"TopLevelSizeOne",
                [] { return concat({sized("free", Bytes(8, 0), 1).encode(), moov_of_small_clip()}); },
                kInvalidFormat},
        RawCase{"MoovSizeFour", [] { return sized("moov", Bytes(100, 0), 4).encode(); }, kInvalidFormat},
        RawCase{"FtypShorterThanTwelve",
                [] { return concat({sized("ftyp", {}, 8).encode(), moov_of_small_clip()}); }, kInvalidFormat},
        RawCase{"FtypWithoutBrand", [] { return sized("ftyp", {}, 12).encode(); },
                "crm_movie_load : ftyp fread Error : 0.\n" + kInvalidFormat}),
    [](const testing::TestParamInfo<RawCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(CrmParserTest, FtypLongerThanTheFileEndsTheWalkCleanly) {
  // The skip seeks past the end; the next header cannot be read.
  Bytes file = concat({sized("ftyp", Bytes(4, 0), 4000).encode()});
  // The brand goes into the four payload bytes, so it is accepted and the walk goes on to skip the
  // claimed 4000 bytes in a file of only 12.
  std::memcpy(file.data() + 8, "crx ", 4);
  std::string err;
  tagCRM_MOVIE_REF* movie = nullptr;
  EXPECT_EQ(load(write_bytes(file), &err, &movie), kCrmError_InvalidFormat);
  EXPECT_EQ(err, kInvalidFormat);
}

TEST_F(CrmParserTest, MovieBoxOfTwoGibibytesFailsAtTheAllocation) {
  // From 0x80000000 up the load reports the allocation, whereas the slightly smaller size in the
  // next test is reported as a failed read. The error number goes through ENOMEM because its value
  // belongs to the platform.
  Bytes file = concat({crmclip::ftyp_box().encode(), sized("moov", Bytes(1000, 0), 0x80000000).encode()});
  tagCRM_MOVIE_REF* movie = nullptr;
  std::string err;
  EXPECT_EQ(load(write_bytes(file), &err, &movie), kCrmError_InvalidFormat);
  EXPECT_EQ(err, "crm_movie_load : malloc Error : " + std::to_string(ENOMEM) + ".\n" + kInvalidFormat);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CRM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test of __has_feature is nested because a compiler without that macro could not parse the
// call in the same condition as the defined() check.
#define CRM_SANITIZED 1
#endif
#endif

// A movie box just under 2 GiB in a 1 KiB file is refused before any
// allocation: with the address space capped far below its size, the load still
// reports the read, not the allocation.
TEST_F(CrmParserTest, HugeMovieBoxInSmallFileIsRefusedWithoutAllocating) {
#ifdef CRM_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
#else
  Bytes file = concat({crmclip::ftyp_box().encode(), sized("moov", Bytes(900, 0), 0x7ffffff0).encode()});
  ASSERT_LE(file.size(), 1024u);
  std::string path = write_bytes(file);
  // The threadsafe style starts the test program anew for the child, which runs this test from the
  // top, so it has its own folder and its own copy of the file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto load_under_cap = [&] {
    // The first number in /proc/self/statm is the size of the address space in pages. It stays 0
    // if the file cannot be read, and then no limit is set.
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // Leaves 256 MiB above what the process already uses: enough for ordinary work, but an
    // allocation of nearly 2 GiB would fail and change the message.
    rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
    rlimit limit{cap, cap};
    // Tells the outcomes apart: 3 means the limit was never set up, 1 that the load returned
    // another status, 0 that it was refused as expected.
    int code = 3;
    if (pages != 0 && setrlimit(RLIMIT_AS, &limit) == 0) {
      tagCRM_MOVIE_REF* movie = nullptr;
      code = crm_movie_load(&movie, path.c_str()) == kCrmError_InvalidFormat ? 0 : 1;
    }
    // This runs in a child that set up the fixture again; _Exit skips its folder's removal.
    std::remove(path.c_str());
    // rmdir works only on an empty folder, so the file has to be removed first.
    rmdir(dir_.path().c_str());
    std::_Exit(code);
  };
  // The pattern is anchored at both ends, so the child's stderr must consist of exactly these two
  // lines. A malloc line would fail the match.
  EXPECT_EXIT(load_under_cap(), testing::ExitedWithCode(0),
              "^crm_movie_load : moov fread Error : 0\\.\ncrm_movie_load : invalid format Error\\.\n$");
#endif
}

TEST(CrmParserArgs, NullArgumentsAndMissingFile) {
  tagCRM_MOVIE_REF* movie = nullptr;
  const std::string invalid = "crm_movie_load : invalid parameter : \"ref\" or \"filepath\".\n";
  // The expectation on the status runs inside the capture, and the outer one checks the text, so a
  // single call covers both.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_load(nullptr, "x"), kCrmError_InvalidParameter); }), invalid);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_load(&movie, nullptr), kCrmError_InvalidParameter); }), invalid);
  EXPECT_EQ(stderr_of([&] {
              // A path that cannot be opened returns the same status as a null argument; only the
              // message tells them apart.
              EXPECT_EQ(crm_movie_load(&movie, "/nonexistent/clip.crm"), kCrmError_InvalidParameter);
            }),
            "crm_movie_load : fopen Error : " + std::to_string(ENOENT) + ".\n");
  EXPECT_EQ(movie, nullptr);
}

// ---------------------------------------------------------------------------
// The box walk on its own.

TEST(CrmParseBoxTest, InternalErrorsStayBetweenLevels) {
  tagCRM_MOVIE_REF ref{};
  eCrmMediaType kind = kCrmMediaType_Unknown;
  CrmStatus status = 0;
  // A 12-byte container with 4 bytes of content, passed with three lengths: 5 is less than a
  // header, 11 is less than the 12 the box claims, and 12 matches but leaves 4 bytes where a child
  // needs at least 8.
  Bytes moov = make_box("moov", Bytes(4, 0)).encode();
  EXPECT_EQ(stderr_of([&] { status = crm_movie_parse_box(&ref, &kind, moov.data(), 5); }),
            "internal Error : box_data_size = 5.\n");
  EXPECT_EQ(status, kCrmError_Internal);
  EXPECT_EQ(stderr_of([&] { status = crm_movie_parse_box(&ref, &kind, moov.data(), 11); }),
            "internal Error : box_data_size = 11, this_box_size = 12.\n");
  EXPECT_EQ(status, kCrmError_Internal);
  EXPECT_EQ(stderr_of([&] { status = crm_movie_parse_box(&ref, &kind, moov.data(), 12); }),
            "invalid format Error : box_data_size = 12, read_offset = 8.\n");
  EXPECT_EQ(status, kCrmError_Internal);
  // A container with no children is valid for the walk itself. The load refuses an empty moov
  // earlier, when it reads the content.
  Bytes empty = make_box("moov").encode();
  EXPECT_EQ(stderr_of([&] { status = crm_movie_parse_box(&ref, &kind, empty.data(), 8); }), "");
  EXPECT_EQ(status, 0u);
}

TEST(CrmParseBoxTest, HandlerSetsTheKindAndIndexingResetsIt) {
  tagCRM_MOVIE_REF ref{};
  eCrmMediaType kind = kCrmMediaType_Unknown;
  for (auto [handler, expected] : {std::pair{"vide", kCrmMediaType_Video}, std::pair{"meta", kCrmMediaType_TimedMeta},
                                   std::pair{"soun", kCrmMediaType_Unknown}}) {
    Bytes mdia = make_box("mdia", {}, {crmclip::hdlr_box(handler)}).encode();
    // Starts from a known kind so that a sound handler has to reset it actively; a kind left over
    // from another track would get the wrong samples indexed.
    kind = kCrmMediaType_Video;
    EXPECT_EQ(crm_movie_parse_box(&ref, &kind, mdia.data(), int32_t(mdia.size())), 0u);
    EXPECT_EQ(kind, expected) << handler;
  }
  // The stsz check compares the claimed samples with the file size. No file is open here, so the
  // size is set by hand to let one sample of 16 bytes pass.
  ref.fileSize = 1 << 20;
  Box stbl = make_box("stbl");
  stbl.add(crmclip::stsd_box({crmclip::ctmd_entry()}));
  stbl.add(crmclip::stsc_box({{1, 1, 1}}));
  stbl.add(crmclip::stsz_box(16, 1));
  stbl.add(crmclip::co64_box({100}));
  Bytes bytes = stbl.encode();
  // The kind is normally set by the handler before the sample table is reached; calling the table
  // parser directly means setting it here. Afterwards it has to be unknown again, so the next
  // track cannot inherit it.
  kind = kCrmMediaType_TimedMeta;
  EXPECT_EQ(crm_movie_parse_stbl(&ref, &kind, bytes.data(), int32_t(bytes.size())), 0u);
  EXPECT_EQ(kind, kCrmMediaType_Unknown);
  EXPECT_EQ(ref.indexTableCount[kCrmMediaType_TimedMeta], 1u);
  std::free(ref.indexTable[kCrmMediaType_TimedMeta]);
}

// ---------------------------------------------------------------------------
// Blobs: the later Canon box and the last CRAW entry win.

TEST_F(CrmParserTest, LaterCanonBoxAndLastCrawEntryWin) {
  ClipOptions o = small_clip();
  crmclip::ClipTexts first;
  first.camera = "first";
  o.edit_moov = [&](Box& moov) {
    // Inserted ahead of the writer's own box, so this is the earlier of the two and has to be
    // replaced.
    moov.children.insert(moov.children.begin() + 1, crmclip::canon_metadata_box(first));
    // Two CRAW entries with different dimensions stand around an entry of another type. The last
    // one is kept, and the one in between does not disturb it.
    replace_in_stbl(moov, 0, "stsd",
                    crmclip::stsd_box({crmclip::craw_entry(1, 2), crmclip::ctmd_entry(), crmclip::craw_entry(16, 16)}));
  };
  std::string path = write_clip(o);
  tagCRM_MOVIE_REF* movie = nullptr;
  std::string err;
  ASSERT_EQ(load(path, &err, &movie), 0u) << err;
  Bytes canon = crmclip::canon_metadata_box(o.texts).encode();
  // Compares the stored fields directly, without the read functions, so the size and the bytes
  // kept in the reference are both checked.
  ASSERT_EQ(movie->canonMetadataBoxSize, int32_t(canon.size()));
  EXPECT_EQ(Bytes(movie->canonMetadataBox, movie->canonMetadataBox + canon.size()), canon);
  Bytes craw = crmclip::craw_entry(16, 16);
  ASSERT_EQ(movie->crawEntrySize, int32_t(craw.size()));
  EXPECT_EQ(Bytes(movie->crawEntry, movie->crawEntry + craw.size()), craw);
  crm_movie_close(movie);
}

// ---------------------------------------------------------------------------
// Reads after a load.

class CrmParserReadTest : public CrmParserTest {
 protected:
  void SetUp() override {
    CrmParserTest::SetUp();
    path_ = write_clip(small_clip(), &summary_);
    std::string err;
    ASSERT_EQ(load(path_, &err, &movie_), 0u) << err;
  }
  // The parser accepts a null reference here, so closing also works when the load in SetUp failed.
  void TearDown() override {
    crm_movie_close(movie_);
    CrmParserTest::TearDown();
  }
  std::string path_;
  ClipSummary summary_;
  tagCRM_MOVIE_REF* movie_ = nullptr;
};

TEST_F(CrmParserReadTest, FrameNumberAtTheCountIsRefusedAndTheReferenceStaysUsable) {
  uint8_t buf[16];
  // Frame numbers start at 0, so with three frames 2 is the last valid one and 3 is refused.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_timed_meta(movie_, 3, buf, 16), 0u); }),
            "invalid parameter : movie_ref->indexTableCount[componentType] = 3, frameNo = 3.\n");
  // The bound applies to a size query too. The number is printed in full, which shows that it was
  // not cut to 32 bits; a cut or wrapped number could pass for a valid frame.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_compressed_frame(movie_, UINT64_MAX, nullptr, 0), 0u); }),
            "invalid parameter : movie_ref->indexTableCount[componentType] = 3, frameNo = 18446744073709551615.\n");
  EXPECT_EQ(crm_movie_read_timed_meta(movie_, 2, buf, 16), 16u);
  EXPECT_EQ(Bytes(buf, buf + 16), crmclip::timed_meta_sample(2));
}

TEST_F(CrmParserReadTest, ExactBufferFitsAndOneByteLessDoesNot) {
  uint32_t size = summary_.video_sizes[1];
  // One byte more than the sample, filled with a marker, shows whether a read writes past the size
  // it was given.
  Bytes buf(size + 1, 0xee);
  EXPECT_EQ(crm_movie_read_compressed_frame(movie_, 1, buf.data(), int32_t(size)), size);
  EXPECT_EQ(buf[size], 0xee);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_compressed_frame(movie_, 1, buf.data(), int32_t(size - 1)), 0u); }),
            "internal Error : index_entry->size = " + std::to_string(size) + ", bufSize = " + std::to_string(size - 1) +
                ".\n");
  // A negative buffer size must count as too small. Converted to unsigned it would look like a
  // huge buffer.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_timed_meta(movie_, 1, buf.data(), -1), 0u); }),
            "internal Error : index_entry->size = 16, bufSize = -1.\n");
}

TEST_F(CrmParserReadTest, SizeQueryDoesNotMoveTheFilePosition) {
  Bytes buf(summary_.video_sizes[2]);
  // A real read first, so that the recorded position lies inside the media data and a stray seek
  // by a size query would be noticed.
  ASSERT_EQ(crm_movie_read_compressed_frame(movie_, 2, buf.data(), int32_t(buf.size())), buf.size());
  off_t before = ftello(movie_->file);
  EXPECT_EQ(crm_movie_read_compressed_frame(movie_, 0, nullptr, 0), summary_.video_sizes[0]);
  EXPECT_EQ(crm_movie_read_timed_meta(movie_, 0, nullptr, 0), 16u);
  EXPECT_EQ(crm_movie_read_craw_entry(movie_, nullptr, 0), 86u);
  EXPECT_EQ(ftello(movie_->file), before);
}

TEST_F(CrmParserReadTest, BlobBufferTooSmall) {
  uint64_t size = crm_movie_read_craw_entry(movie_, nullptr, 0);
  Bytes buf(size);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_craw_entry(movie_, buf.data(), int32_t(size - 1)), 0u); }),
            "buffer size is too small.\n");
  // The size is refused before the buffer matters, so it does no harm that this one was sized for
  // the CRAW entry.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_canon_metadata_box(movie_, buf.data(), -5), 0u); }),
            "buffer size is too small.\n");
}

TEST_F(CrmParserReadTest, SeparateReferencesOnOneFileAreIndependent) {
  // Each load has its own file handle and position. With a shared one, the alternating reads would
  // disturb each other, and closing this reference would break movie_.
  tagCRM_MOVIE_REF* other = nullptr;
  std::string err;
  ASSERT_EQ(load(path_, &err, &other), 0u);
  const Bytes file = read_file(path_);
  auto expect_frame = [&](tagCRM_MOVIE_REF* movie, uint32_t f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    Bytes buf(summary_.video_sizes[f]);
    ASSERT_EQ(crm_movie_read_compressed_frame(movie, f, buf.data(), int32_t(buf.size())), buf.size());
    EXPECT_EQ(buf, slice(file, summary_.video_offsets[f], buf.size()));
  };
  // Reads taking turns, then reads once the other reference is closed.
  expect_frame(movie_, 0);
  expect_frame(other, 2);
  expect_frame(movie_, 1);
  expect_frame(other, 0);
  crm_movie_close(other);
  expect_frame(movie_, 2);
  expect_frame(movie_, 0);
}

// A second "stsc", "stsz" or "co64" box in one sample table replaces the first: a decoy
// placed before the real box, which would give wrong samples or fail the load, is not
// what the index is built from.
TEST_F(CrmParserTest, LaterSampleTableBoxReplacesAnEarlierOne) {
  // Each decoy is well formed and has a plausible count, so its use would show in the result:
  // three chunks of two samples exceed the count of three, 7 is the wrong sample size, and the
  // offsets point at the start of the file.
  const std::pair<const char*, Box> decoys[] = {
      {"stsc", crmclip::stsc_box({{1, 2, 1}})},  // would place six samples, not three
      {"stsz", crmclip::stsz_box(7, 3)},
      {"co64", crmclip::co64_box({1, 2, 3})},
  };
  for (const auto& [type, decoy] : decoys) {
    SCOPED_TRACE(type);
    ClipOptions o = small_clip();
    // Copies the name into the closure because a structured binding cannot be captured by a lambda
    // before C++20.
    o.edit_moov = [&, type = std::string(type)](Box& moov) {
      for (int track : {0, 1}) {
        auto& children = track_box(moov, track, "mdia/minf/stbl").children;
        const auto real = std::find_if(children.begin(), children.end(),
                                       [&](const Box& b) { return b.type == type; });
        // Inserts before the box that was found, so the decoy comes first and the real one still
        // follows it. Both tracks are changed, since each builds its own index.
        children.insert(real, decoy);
      }
    };
    ClipSummary summary;
    const std::string path = write_clip(o, &summary);
    tagCRM_MOVIE_REF* movie = nullptr;
    std::string err;
    ASSERT_EQ(load(path, &err, &movie), 0u) << err;
    const Bytes file = read_file(path);
    for (uint32_t f = 0; f < 3; ++f) {
      Bytes buf(summary.video_sizes[f]);
      EXPECT_EQ(crm_movie_read_compressed_frame(movie, f, nullptr, 0), buf.size()) << f;
      EXPECT_EQ(crm_movie_read_compressed_frame(movie, f, buf.data(), int32_t(buf.size())), buf.size()) << f;
      EXPECT_EQ(buf, slice(file, summary.video_offsets[f], buf.size())) << f;
      Bytes meta(16);
      EXPECT_EQ(crm_movie_read_timed_meta(movie, f, meta.data(), 16), 16u) << f;
      EXPECT_EQ(meta, crmclip::timed_meta_sample(f)) << f;
    }
    crm_movie_close(movie);
  }
}

TEST_F(CrmParserTest, TruncatedLastSampleFailsAndEarlierFramesRead) {
  ClipOptions o = small_clip();
  // The file ends with the last frame followed by its 16-byte metadata sample, so 20 bytes reach 4
  // bytes into the frame. The load still succeeds, because the missing bytes are noticed only when
  // a sample is read.
  o.truncate = 20;  // the last timed-metadata sample and 4 bytes of the last frame
  ClipSummary summary;
  std::string path = write_clip(o, &summary);
  tagCRM_MOVIE_REF* movie = nullptr;
  std::string err;
  ASSERT_EQ(load(path, &err, &movie), 0u) << err;
  // Sized for the last frame and reused for the earlier ones below, so it must hold those as well.
  Bytes buf(summary.video_sizes[2]);
  // A sample that is only partly there counts as not read at all: the message says 0, not the
  // number of bytes that were available.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_compressed_frame(movie, 2, buf.data(), int32_t(buf.size())), 0u); }),
            "fread Error : 0.\n");
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_timed_meta(movie, 2, buf.data(), 16), 0u); }),
            "fread Error : 0.\n");
  for (uint32_t f : {0u, 1u}) {
    EXPECT_EQ(crm_movie_read_compressed_frame(movie, f, buf.data(), int32_t(buf.size())), summary.video_sizes[f]);
    EXPECT_EQ(crm_movie_read_timed_meta(movie, f, buf.data(), 16), 16u);
  }
  crm_movie_close(movie);
}

TEST_F(CrmParserTest, SampleOfSizeZeroIsAFailedRead) {
  ClipOptions o = small_clip();
  // The first argument is the constant size; 0 there means that the table gives the sizes, and all
  // three are zero.
  o.edit_moov = [](Box& moov) { replace_in_stbl(moov, 0, "stsz", crmclip::stsz_box(0, 3, {0, 0, 0})); };
  std::string path = write_clip(o);
  tagCRM_MOVIE_REF* movie = nullptr;
  std::string err;
  ASSERT_EQ(load(path, &err, &movie), 0u) << err;
  uint8_t buf[4];
  // For an empty sample the size query returns 0, the same value as a failure, so a caller cannot
  // tell them apart by the return value alone.
  EXPECT_EQ(crm_movie_read_compressed_frame(movie, 0, nullptr, 0), 0u);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_compressed_frame(movie, 0, buf, 4), 0u); }), "fread Error : 0.\n");
  crm_movie_close(movie);
}

TEST(CrmParserReads, WithoutAReference) {
  uint8_t buf[4];
  const std::string ref = "invalid parameter : \"ref\".\n";
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_get_frame_count(nullptr), 0u); }), ref);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_craw_entry(nullptr, buf, 4), 0u); }), ref);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_canon_metadata_box(nullptr, nullptr, 0), 0u); }), ref);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_timed_meta(nullptr, 0, buf, 4), 0u); }), ref);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_compressed_frame(nullptr, 0, buf, 4), 0u); }), ref);
  // Closing nothing counts as success, so cleanup code does not have to test the pointer.
  EXPECT_EQ(crm_movie_close(nullptr), 0u);

  // A reference that exists but was never loaded: no file, no blobs, no tables. The frame read
  // names the file handle, which shows that this check comes before the one on the frame number.
  tagCRM_MOVIE_REF empty{};
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_compressed_frame(&empty, 0, buf, 4), 0u); }),
            "FILE handle error.\n");
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_craw_entry(&empty, nullptr, 0), 0u); }), "craw_entry error.\n");
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(crm_movie_read_canon_metadata_box(&empty, buf, 4), 0u); }),
            "canon_metadata_box error.\n");
}

// ---------------------------------------------------------------------------
// Damage every byte of a movie box in a few ways: the load may fail, but it
// never crashes, reads out of bounds (run under AddressSanitizer) or leaks.

TEST_F(CrmParserTest, DamagedMovieBoxesNeverCrash) {
  ClipOptions o = small_clip();
  ClipSummary summary;
  Bytes clip;
  std::string error;
  ASSERT_TRUE(crmclip::build_clip(o, &clip, &error, &summary)) << error;
  std::string path = dir_ / "damaged.crm";
  // The range runs from the start of the movie box up to the media box, so the media data itself
  // is left intact.
  uint64_t end = summary.mdat_offset;
  int loaded = 0;
  // One capture surrounds the whole loop to keep the thousands of error lines out of the log;
  // their text is not compared.
  std::string ignored = stderr_of([&] {
    for (uint64_t i = summary.moov_offset; i < end; ++i) {
      // Zero, all bits, the sign bit and the neighbouring value. The last always differs from the
      // original, with 0xff wrapping to 0x00, so each byte is really changed at least once.
      for (uint8_t value : {uint8_t(0x00), uint8_t(0xff), uint8_t(0x80), uint8_t(clip[i] + 1)}) {
        // Starts from the intact clip each time, so only one byte is wrong at once.
        Bytes damaged = clip;
        damaged[i] = value;
        ASSERT_TRUE(crmclip::write_file(path, damaged, &error));
        tagCRM_MOVIE_REF* movie = nullptr;
        if (crm_movie_load(&movie, path.c_str()) == 0) {
          ++loaded;
          uint64_t frames = crm_movie_get_frame_count(movie);
          // Samples larger than these 64 KiB are refused by the buffer check, so a damaged size
          // cannot make a read overrun the buffer.
          Bytes buf(1 << 16);
          // Goes one past the count on purpose, to cover the refusal as well. The cap of eight
          // keeps the loop short when damage produces a large count.
          for (uint64_t f = 0; f <= frames && f < 8; ++f) {
            crm_movie_read_compressed_frame(movie, f, buf.data(), int32_t(buf.size()));
            crm_movie_read_timed_meta(movie, f, buf.data(), int32_t(buf.size()));
          }
          crm_movie_close(movie);
        }
      }
    }
  });
  // Most single-byte changes hit bytes the parser does not read.
  EXPECT_GT(loaded, 0);
}

}  // namespace
