/*
 * Writes a whole clip through a Sink, which is either a memory buffer or a file. write_to normally
 * reserves room for the movie box, streams the media data chunk by chunk, then goes back to fill
 * in the sizes and offsets learned on the way. Pictures come from an EncoderPool, whose threads
 * draw and compress frames in parallel while the writer takes them in frame order. The pool's
 * mutex guards its counters, finished JPEGs and error; the sink and the track tables belong to the
 * writing thread alone. validate runs before the first byte is written, and the arithmetic further
 * down relies on its limits.
 */
#include "clip.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace crmclip {

namespace {

constexpr int kMaxDimension = 65535;                    // the "CRAW" entry holds 16-bit sizes
// At 3 bytes a pixel the largest picture takes 8192 * 4320 * 3 = 106,168,320 bytes.
constexpr uint64_t kMaxPixels = uint64_t(8192) * 4320;  // keeps each worker's picture near 100 MB
constexpr uint32_t kMaxFrames = 1000000;
constexpr unsigned kMaxThreads = 64;
// How far encoders may run ahead of the writer: bounds the memory held.
constexpr uint32_t kEncodeAhead = 16;

// Where the bytes of a clip go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Appends and moves position() on, which is how the writer learns its offsets.
  virtual bool write(const void* p, size_t n) = 0;
  // Overwrites bytes already written and leaves position() at the end, so appending can go on
  // afterwards.
  virtual bool write_at(uint64_t pos, const Bytes& bytes) = 0;
  virtual bool truncate(uint64_t size) = 0;
  uint64_t position() const { return position_; }
  // Call this through a Sink reference: the override of write in a derived class hides this
  // overload there.
  bool write(const Bytes& b) { return write(b.data(), b.size()); }

 protected:
  uint64_t position_ = 0;
};

class MemorySink : public Sink {
 public:
  explicit MemorySink(Bytes* out) : out_(out) { out_->clear(); }
  bool write(const void* p, size_t n) override {
    const auto* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
    position_ += n;
    return true;
  }
  bool write_at(uint64_t pos, const Bytes& bytes) override {
    // A patch may not make the clip longer; one reaching past the end fails and changes nothing.
    if (pos + bytes.size() > out_->size()) return false;
    std::copy(bytes.begin(), bytes.end(), out_->begin() + std::ptrdiff_t(pos));
    return true;
  }
  bool truncate(uint64_t size) override {
    out_->resize(size);
    position_ = size;
    return true;
  }

 private:
  Bytes* out_;
};

class FileSink : public Sink {
 public:
  // Closes the file when writing stopped early. On success close() has run already, because only
  // it can report a failed last flush.
  ~FileSink() override {
    if (file_) std::fclose(file_);
  }
  bool open(const std::string& path, std::string* error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
      *error = "cannot create " + path + ": " + std::strerror(errno);
      return false;
    }
    // A 1 MiB buffer; it has to be set before any other operation on the stream.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    return true;
  }
  bool write(const void* p, size_t n) override {
    if (n > 0 && std::fwrite(p, 1, n, file_) != n) return false;
    position_ += n;
    return true;
  }
  bool write_at(uint64_t pos, const Bytes& bytes) override {
    // Returns to the end after the patch, otherwise the next write would land behind the patched
    // bytes and overwrite the clip.
    return fseeko(file_, off_t(pos), SEEK_SET) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size() &&
           fseeko(file_, off_t(position_), SEEK_SET) == 0;
  }
  bool truncate(uint64_t size) override {
    // ftruncate works beneath the stream's buffer, so buffered bytes must go out first or they
    // would be written after the cut.
    if (std::fflush(file_) != 0 || ftruncate(fileno(file_), off_t(size)) != 0) return false;
    position_ = size;
    return fseeko(file_, off_t(size), SEEK_SET) == 0;
  }
  bool close() {
    int rc = std::fclose(file_);
    // Keeps the destructor from closing the same stream twice.
    file_ = nullptr;
    return rc == 0;
  }

 private:
  std::FILE* file_ = nullptr;
};

// Encodes the frames' pictures on worker threads, handing them out in frame
// order. Workers stay at most kEncodeAhead frames ahead of the taker.
class EncoderPool {
 public:
  EncoderPool(const ClipOptions& options, uint32_t count, unsigned threads)
      : options_(options), count_(count), background_(background_picture(options.width, options.height)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  // Also reached when write_to gives up early. Workers finish the frame in hand, see stop_ and
  // leave, so the join waits for about one picture at most.
  ~EncoderPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Frame `frame`'s JPEG bytes; frames must be taken in order 0, 1, 2, ...
  bool take(uint32_t frame, Bytes* jpeg, std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for this very frame, as later ones may be finished first. A failure ends the wait too,
    // even that of a frame further ahead.
    changed_.wait(lock, [&] { return failed_ || ready_.count(frame) > 0; });
    if (failed_) {
      *error = error_;
      return false;
    }
    auto it = ready_.find(frame);
    *jpeg = std::move(it->second);
    ready_.erase(it);
    // Opens the window by one frame: after frame 0 is taken the limit is 1 + 16, so frame 16 may
    // be claimed.
    next_take_ = frame + 1;
    lock.unlock();
    // Takers and workers wait on the same condition, so waking just one thread could wake the
    // wrong one.
    changed_.notify_all();
    return true;
  }

 private:
  void work() {
    // Each worker has its own encoder and picture, so drawing and encoding need no lock.
    JpegEncoder encoder;
    // The digits cover a band of rows; only that band is put back between
    // frames, not the whole picture.
    RgbPicture picture = background_;
    for (;;) {
      uint32_t frame;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Wakes either for a reason to leave or because the next frame lies inside the window. The
        // test below tells the two apart.
        changed_.wait(lock, [&] {
          return stop_ || failed_ || next_claim_ >= count_ || next_claim_ < next_take_ + kEncodeAhead;
        });
        if (stop_ || failed_ || next_claim_ >= count_) return;
        // Claimed under the lock, so no two workers get the same frame.
        frame = next_claim_++;
      }
      RowSpan band = draw_number(picture, frame);
      Bytes jpeg;
      std::string error;
      bool ok = encoder.encode(picture, options_.quality, options_.subsampling, &jpeg, &error);
      size_t row_bytes = size_t(picture.width) * 3;
      // Must follow the encoding, and happens even when that failed. Without it the next number
      // would be drawn over this one. The rows run from band.first up to but not including
      // band.end.
      std::copy(background_.rgb.begin() + std::ptrdiff_t(row_bytes * size_t(band.first)),
                background_.rgb.begin() + std::ptrdiff_t(row_bytes * size_t(band.end)),
                picture.rgb.begin() + std::ptrdiff_t(row_bytes * size_t(band.first)));
      if (ok && options_.bad_frames.count(frame)) {
        // Keep the length, lose the picture: no decoder can take these bytes.
        static const char kJunk[] = "NOT A JPEG ";
        // The - 1 leaves out the NUL, so the 11 characters repeat without a gap.
        for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = uint8_t(kJunk[i % (sizeof kJunk - 1)]);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok) {
          ready_.emplace(frame, std::move(jpeg));
        } else if (!failed_) {
          // Only the first failure is kept; later ones do not replace its message.
          failed_ = true;
          error_ = "frame " + std::to_string(frame) + ": " + error;
        }
      }
      changed_.notify_all();
    }
  }

  // A reference, so the options must outlive the pool.
  const ClipOptions& options_;
  const uint32_t count_;
  const RgbPicture background_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t next_claim_ = 0;           // guarded by mutex_
  uint32_t next_take_ = 0;            // guarded by mutex_
  std::map<uint32_t, Bytes> ready_;   // guarded by mutex_
  bool failed_ = false;               // guarded by mutex_
  std::string error_;                 // guarded by mutex_
  bool stop_ = false;                 // guarded by mutex_
  std::vector<std::thread> threads_;  // last: started once everything above exists
};

// The per-track tables the movie box describes.
struct TrackTables {
  uint32_t count = 0;
  std::vector<uint32_t> sizes;  // empty: constant size `constant_size`
  uint32_t constant_size = 0;
  std::vector<uint64_t> chunk_offsets;
};

// Rounds up: 10 samples at 4 a chunk give (10 + 3) / 4 = 3 chunks, and 0 samples give none.
// validate keeps per_chunk above 0 and both numbers small enough for the sum.
uint32_t chunk_count(uint32_t samples, uint32_t per_chunk) { return (samples + per_chunk - 1) / per_chunk; }

// An entry holds from its first chunk, counted from 1, until the next entry. 10 samples at 4 a
// chunk give {1, 4} and {3, 2}: two full chunks, then one of 2. With 3 samples there is no full
// chunk and only {1, 3} is written; with none, a single {1, 4} remains.
std::vector<StscEntry> stsc_entries(uint32_t samples, uint32_t per_chunk) {
  uint32_t full = samples / per_chunk;
  uint32_t rest = samples % per_chunk;
  std::vector<StscEntry> entries;
  if (full > 0 || rest == 0) entries.push_back({1, int32_t(per_chunk)});
  if (rest > 0) entries.push_back({full + 1, int32_t(rest)});
  return entries;
}

Box sample_table(const ClipOptions& o, const TrackTables& t, std::vector<Bytes> entries) {
  Box stbl = make_box("stbl");
  stbl.add(stsd_box(entries));
  stbl.add(stts_box(t.count, o.frame_duration));
  stbl.add(stsc_box(stsc_entries(t.count, o.samples_per_chunk)));
  stbl.add(stsz_box(t.constant_size, t.count, t.sizes));
  if (o.stco) {
    // Narrows to 32 bits. For the final movie box write_to has already refused clips whose offsets
    // would not fit.
    std::vector<uint32_t> offsets(t.chunk_offsets.begin(), t.chunk_offsets.end());
    stbl.add(stco_box(offsets));
  } else {
    stbl.add(co64_box(t.chunk_offsets));
  }
  return stbl;
}

Box movie_box(const ClipOptions& o, const TrackTables& video, const TrackTables& meta) {
  // The timed-metadata track gets this duration as well, even when it has another number of
  // samples.
  uint64_t duration = uint64_t(video.count) * o.frame_duration;
  auto w = uint16_t(o.width);
  auto h = uint16_t(o.height);
  // Without a "CRAW" entry the video track still describes its samples, under
  // a format the parser does not keep.
  Bytes video_entry = o.craw_entry ? craw_entry(w, h) : sample_entry("JPEG", Bytes(78, 0));
  Box moov = make_box("moov");
  // Track ids 1 to 4 are fixed, so the next free id is 5 even when the optional tracks are left
  // out.
  moov.add(mvhd_box(o.timescale, duration, 5));
  if (o.canon_box) moov.add(canon_metadata_box(o.texts, o.big_endian_tiff));
  moov.add(trak_box(1, "vide", sample_table(o, video, {video_entry}), o.timescale, duration, w, h));
  moov.add(trak_box(2, "meta", sample_table(o, meta, {ctmd_entry()}), o.timescale, duration));
  if (o.second_video_track) {
    // Shares the first track's tables, so both describe the same bytes and no media data is added.
    moov.add(trak_box(3, "vide", sample_table(o, video, {video_entry}), o.timescale, duration, w, h));
  }
  if (o.audio_track) {
    // One sample of 4 bytes at offset 0: it describes a sound track without adding sound to the
    // media data.
    TrackTables silent{1, {}, 4, {0}};
    moov.add(trak_box(4, "soun", sample_table(o, silent, {sample_entry("sowt", Bytes(28, 0))}), o.timescale,
                      duration));
  }
  // Comes last so that the hook sees the complete tree. It runs for the placeholder and again for
  // the final box, and must change the size equally both times when the movie box comes first.
  if (o.edit_moov) o.edit_moov(moov);
  return moov;
}

unsigned thread_count(const ClipOptions& o) {
  unsigned n = o.threads;
  // hardware_concurrency may return 0 when the number is unknown; the clamp makes that 1.
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  // No more threads than frames, but still one for a clip without frames.
  return std::max(1u, std::min<unsigned>(n, std::max<uint32_t>(o.frames, 1)));
}

bool write_to(Sink& sink, const ClipOptions& o, std::string* error, ClipSummary* summary) {
  if (!validate(o, error)) return false;
  const uint32_t per_chunk = o.samples_per_chunk;
  TrackTables video{o.frames, std::vector<uint32_t>(o.frames), 0, std::vector<uint64_t>(chunk_count(o.frames, per_chunk))};
  uint32_t meta_count = o.meta_frames.value_or(o.frames);
  TrackTables meta{meta_count, {}, uint32_t(kTimedMetaSize), std::vector<uint64_t>(chunk_count(meta_count, per_chunk))};
  ClipSummary s;
  s.video_offsets.resize(video.count);
  s.video_sizes.resize(video.count);
  s.meta_offsets.resize(meta.count);

  auto failed = [&](const std::string& what) {
    *error = what;
    return false;
  };
  if (o.ftyp && !sink.write(ftyp_box(o.brand).encode())) return failed("write failed");
  // Every table entry has a fixed width, so the movie box built over zeros is
  // as large as the final one: reserve its place and fill it in at the end.
  Bytes placeholder = movie_box(o, video, meta).encode();
  if (!o.moov_after_mdat) {
    s.moov_offset = sink.position();
    if (!sink.write(placeholder)) return failed("write failed");
  }
  s.mdat_offset = sink.position();
  // An empty box is just its 8-byte header; the size in it is corrected once the media data is
  // complete.
  if (!sink.write(make_box("mdat").encode())) return failed("write failed");

  EncoderPool pool(o, video.count, thread_count(o));
  Bytes jpeg;
  // The tracks may differ in length, so the loop runs for the longer one and the other drops out
  // early.
  uint32_t chunks = std::max(video.chunk_offsets.size(), meta.chunk_offsets.size());
  for (uint32_t c = 0; c < chunks; ++c) {
    uint32_t first = c * per_chunk;
    // Chunks of the two tracks alternate. At 2 samples a chunk the order is frames 0 and 1, their
    // metadata, frames 2 and 3, and so on.
    if (c < video.chunk_offsets.size()) {
      video.chunk_offsets[c] = sink.position();
      for (uint32_t f = first; f < std::min(video.count, first + per_chunk); ++f) {
        if (!pool.take(f, &jpeg, error)) return false;
        // Points at the frame header; the JPEG starts 16 bytes later, and the sizes below include
        // those bytes.
        s.video_offsets[f] = sink.position();
        if (!sink.write(frame_header(f, uint32_t(jpeg.size()))) || !sink.write(jpeg)) return failed("write failed");
        if (!o.jpeg_dir.empty()) {
          char name[32];
          std::snprintf(name, sizeof name, "/frame_%06u.jpg", f);
          // Bad frames are written with their garbage bytes too. The folder must exist already, as
          // fopen does not create it.
          if (!write_file(o.jpeg_dir + name, jpeg, error)) return false;
        }
        video.sizes[f] = s.video_sizes[f] = uint32_t(kFrameHeaderSize + jpeg.size());
      }
    }
    if (c < meta.chunk_offsets.size()) {
      meta.chunk_offsets[c] = sink.position();
      for (uint32_t f = first; f < std::min(meta.count, first + per_chunk); ++f) {
        s.meta_offsets[f] = sink.position();
        if (!sink.write(timed_meta_sample(f))) return failed("write failed");
      }
    }
  }
  // Measured from the start of the box, because a box size includes its own header.
  uint64_t mdat_size = sink.position() - s.mdat_offset;
  if (mdat_size > UINT32_MAX) return failed("media data over 4 GiB: needs a 64-bit box size the reader does not take");
  // The position is now the end of the media data, which no chunk offset exceeds.
  if (o.stco && sink.position() > UINT32_MAX) return failed("stco cannot hold offsets beyond 4 GiB");
  // Replaces only the 4 size bytes; the type behind them stays.
  if (!sink.write_at(s.mdat_offset, ByteWriter().u32(uint32_t(mdat_size)).take())) return failed("write failed");

  Bytes moov = movie_box(o, video, meta).encode();
  if (o.moov_after_mdat) {
    s.moov_offset = sink.position();
    if (!sink.write(moov)) return failed("write failed");
  } else {
    // A box of another size would overwrite the start of the media data or leave a gap before it.
    if (moov.size() != placeholder.size()) return failed("edit_moov changed the movie box differently twice");
    if (!sink.write_at(s.moov_offset, moov)) return failed("write failed");
  }
  // Cutting more than the clip holds leaves it empty. The sizes and offsets already written still
  // describe the uncut clip.
  if (o.truncate > 0 && !sink.truncate(sink.position() - std::min(o.truncate, sink.position()))) {
    return failed("truncate failed");
  }
  s.file_size = sink.position();
  // Filled in only on success; a failed call leaves the caller's summary as it was.
  if (summary) *summary = std::move(s);
  return true;
}

}  // namespace

bool validate(const ClipOptions& o, std::string* error) {
  auto bad = [&](const std::string& what) {
    *error = what;
    return false;
  };
  if (o.width < 1 || o.width > kMaxDimension || o.height < 1 || o.height > kMaxDimension) {
    return bad("size must be 1..65535 in each direction");
  }
  // Multiplied in 64 bits, since 65535 * 65535 does not fit a 32-bit int.
  if (uint64_t(o.width) * uint64_t(o.height) > kMaxPixels) return bad("size is over 8192x4320 pixels");
  if (o.quality < 1 || o.quality > 100) return bad("quality must be 1..100");
  if (o.frames > kMaxFrames || o.meta_frames.value_or(0) > kMaxFrames) return bad("at most 1000000 frames");
  if (o.brand.size() != 4) return bad("brand must be four characters");
  if (o.samples_per_chunk < 1 || o.samples_per_chunk > kMaxFrames) return bad("samples per chunk must be 1..1000000");
  if (o.threads > kMaxThreads) return bad("at most 64 threads");
  if (o.frame_duration == 0 || o.timescale == 0) return bad("timescale and frame duration must not be 0");
  // The last element is the largest, so one comparison covers the set. With 0 frames any bad frame
  // is refused.
  if (!o.bad_frames.empty() && *o.bad_frames.rbegin() >= o.frames) return bad("bad frame beyond the last frame");
  return true;
}

bool build_clip(const ClipOptions& options, Bytes* out, std::string* error, ClipSummary* summary) {
  // The sink empties the buffer at once, so old contents are gone even when the options are
  // refused.
  MemorySink sink(out);
  return write_to(sink, options, error, summary);
}

bool write_clip(const std::string& path, const ClipOptions& options, std::string* error, ClipSummary* summary) {
  // Checked before opening, because opening would already empty an existing file at that path.
  if (!validate(options, error)) return false;
  bool ok;
  {
    // The inner scope makes sure the file is closed before it may be removed below.
    FileSink sink;
    if (!sink.open(path, error)) return false;
    ok = write_to(sink, options, error, summary);
    // The last buffered bytes are written only here, so a full disk may not show up any earlier.
    if (ok && !sink.close()) {
      *error = "write failed: " + std::string(std::strerror(errno));
      ok = false;
    }
  }
  if (!ok) std::remove(path.c_str());
  return ok;
}

bool write_file(const std::string& path, const Bytes& bytes, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed after a short write as well.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    *error = "write failed: " + path;
    std::remove(path.c_str());
  }
  return ok;
}

}  // namespace crmclip
