/*
 * Lays a clip out front to back: blank header, camera text, metadata, sound, pictures, replacement
 * bytes for bad frames and the frame table; then it goes back to fill in the header. build does
 * this for both build_clip and write_clip, through a Sink that takes either memory or a file and
 * counts the offsets to be recorded. Worker threads encode the pictures in batches, but the
 * calling thread writes them in order. The declared_* overrides change header fields only, not the
 * data they describe. ClipSummary keeps the real picture offsets, which decoded_picture uses to
 * read a frame back.
 */
#include "clip.h"

#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "picture.h"  // crmclip's pictures: pattern, digits, JPEG encoder

namespace brawclip {

namespace {

constexpr size_t kHeaderSize = 112;
constexpr size_t kFrameEntrySize = 16;
constexpr uint32_t kFlagDropFrame = 1u << 0;
constexpr uint32_t kFlagSound = 1u << 1;
// Pictures encoded at once; bounds the writer's memory for long clips.
constexpr uint64_t kBatch = 32;

// Stores the low byte first whatever the host's order: 0x01020304 becomes 04 03 02 01. The vector
// must already reach past the field.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void append32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}

template <typename T>
MetaEntry meta_number(const std::string& key, uint32_t type, T v) {
  MetaEntry e{key, type, Bytes(sizeof v)};
  std::memcpy(e.value.data(), &v, sizeof v);  // little-endian hosts only, as the reader
  return e;
}

// Where the clip's bytes go: a file or memory.
class Sink {
 public:
  // One of the two pointers is set for the Sink's whole life and selects the branch in each
  // method. Neither target is owned; write_clip closes the file itself.
  explicit Sink(std::FILE* file) : file_(file) {}
  explicit Sink(Bytes* memory) : memory_(memory) {}
  bool write(const uint8_t* p, size_t n) {
    // Counted before the write is known to succeed, so the offset means nothing after a failure;
    // build stops at the first one.
    offset_ += n;
    if (memory_ != nullptr) {
      memory_->insert(memory_->end(), p, p + n);
      return true;
    }
    return n == 0 || std::fwrite(p, 1, n, file_) == n;
  }
  bool write(const Bytes& b) { return write(b.data(), b.size()); }
  // Overwrites bytes written earlier and leaves offset_ alone, so offset() still gives the total
  // size. The range must already exist, since the memory branch does not grow the vector.
  bool write_at(uint64_t at, const Bytes& b) {
    if (memory_ != nullptr) {
      std::copy(b.begin(), b.end(), memory_->begin() + std::ptrdiff_t(at));
      return true;
    }
    return std::fseek(file_, long(at), SEEK_SET) == 0 &&
           std::fwrite(b.data(), 1, b.size(), file_) == b.size() &&
           std::fseek(file_, 0, SEEK_END) == 0;
  }
  bool cut(uint64_t size) {
    if (memory_ != nullptr) {
      memory_->resize(size_t(size));
      return true;
    }
    // Buffered bytes must reach the file before it is shortened, or a later flush would write them
    // after the cut.
    return std::fflush(file_) == 0 && ftruncate(fileno(file_), off_t(size)) == 0;
  }
  uint64_t offset() const { return offset_; }

 private:
  std::FILE* file_ = nullptr;
  Bytes* memory_ = nullptr;
  uint64_t offset_ = 0;
};

// Encodes pictures [first, first + n) on `threads` threads; picture p shows p.
bool encode_pictures(const crmclip::RgbPicture& background, uint64_t first, uint64_t n,
                     int quality, unsigned threads, std::vector<Bytes>* out,
                     std::string* error) {
  out->assign(size_t(n), Bytes());
  // Each fetch_add hands an index to just one thread, so each slot of *out has a single writer and
  // needs no lock.
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  // One slot per thread, again to avoid a lock. Worker 0 uses errors[0], so threads must be at
  // least 1, which build ensures.
  std::vector<std::string> errors(threads);
  auto work = [&](unsigned index) {
    crmclip::JpegEncoder encoder;
    crmclip::RgbPicture picture = background;
    const size_t row = size_t(picture.width) * 3;
    // After a failure, threads finish the picture in hand and take no more.
    for (uint64_t i; (i = next.fetch_add(1)) < n && !failed.load();) {
      const crmclip::RowSpan band = crmclip::draw_number(picture, uint32_t(first + i));
      if (!encoder.encode(picture, quality, crmclip::Subsampling::k420, &(*out)[size_t(i)],
                          &errors[index])) {
        failed = true;
      }
      // Only the band the digits covered is put back.
      std::copy(background.rgb.begin() + std::ptrdiff_t(row * size_t(band.first)),
                background.rgb.begin() + std::ptrdiff_t(row * size_t(band.end)),
                picture.rgb.begin() + std::ptrdiff_t(row * size_t(band.first)));
    }
  };
  std::vector<std::thread> pool;
  // The calling thread is worker 0, so one fewer is started; with threads at 1 nothing runs in
  // parallel.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& t : pool) t.join();
  for (const std::string& e : errors) {
    if (!e.empty()) {
      *error = "picture: " + e;
      return false;
    }
  }
  // Catches a failure for which the encoder left no text.
  return !failed.load();
}

// Sound outside these formats can still be declared: build copies its fields into the header but
// stores no samples for it.
bool sound_carries_data(const Sound& s) {
  return s.present && (s.bits == 16 || s.bits == 24) && s.channels >= 1 && s.channels <= 64 &&
         s.rate != 0;
}

bool build(const ClipOptions& o, Sink& sink, std::string* error, ClipSummary* summary) {
  if (!validate(o, error)) return false;
  ClipSummary s;
  Bytes header(kHeaderSize, 0);
  // Reserves the header's space with zeros, because its offsets are known only after everything
  // else is written.
  if (!sink.write(header)) return false;

  const uint64_t camera_offset = sink.offset();
  if (!sink.write(reinterpret_cast<const uint8_t*>(o.camera.data()), o.camera.size())) return false;

  Bytes meta;
  for (const MetaEntry& e : o.metadata) {
    append32(meta, uint32_t(e.key.size()));
    append32(meta, e.type);
    append32(meta, uint32_t(e.value.size()));
    meta.insert(meta.end(), e.key.begin(), e.key.end());
    meta.insert(meta.end(), e.value.begin(), e.value.end());
  }
  const uint64_t meta_offset = sink.offset();
  if (!sink.write(meta)) return false;

  s.sound_offset = sink.offset();
  if (sound_carries_data(o.sound)) {
    // In slices of one second, so long sound needs little memory.
    const uint64_t step = std::max<uint32_t>(o.sound.rate, 1);
    // With rate 48000 and 100000 sample frames the slices are 48000, 48000 and 4000.
    for (uint64_t at = 0; at < o.sound.samples; at += step) {
      const Bytes pcm = sound_bytes(o.sound, at, std::min(step, o.sound.samples - at));
      s.sound_bytes += pcm.size();
      if (!sink.write(pcm)) return false;
    }
  }

  // Pictures, each distinct one once, then the frames that must differ.
  const uint32_t pw = o.picture_width != 0 ? o.picture_width : o.width;
  const uint32_t ph = o.picture_height != 0 ? o.picture_height : o.height;
  const uint64_t distinct = o.distinct == 0 ? o.frames : std::min(o.distinct, o.frames);
  std::vector<uint64_t> picture_offset(static_cast<size_t>(distinct));
  std::vector<uint32_t> picture_size(static_cast<size_t>(distinct));
  if (distinct != 0) {
    // hardware_concurrency may return 0 when it cannot tell; the clamp turns that into one thread
    // and holds large machines to eight.
    const unsigned threads =
        o.threads != 0 ? o.threads : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const crmclip::RgbPicture background = crmclip::background_picture(int(pw), int(ph));
    for (uint64_t first = 0; first < distinct; first += kBatch) {
      const uint64_t n = std::min(kBatch, distinct - first);
      std::vector<Bytes> jpegs;
      if (!encode_pictures(background, first, n, o.quality, threads, &jpegs, error)) return false;
      for (uint64_t i = 0; i < n; ++i) {
        // The offset is taken before the write moves it on.
        picture_offset[size_t(first + i)] = sink.offset();
        picture_size[size_t(first + i)] = uint32_t(jpegs[size_t(i)].size());
        if (!sink.write(jpegs[size_t(i)])) return false;
      }
    }
  }
  s.picture_offsets.resize(size_t(o.frames));
  s.picture_sizes.resize(size_t(o.frames));
  // Frames share stored pictures: with 10 frames and 4 distinct pictures, frame 9 points at
  // picture 1. The divisor is not 0 here, because distinct is at least 1 whenever there are
  // frames.
  for (uint64_t f = 0; f < o.frames; ++f) {
    s.picture_offsets[size_t(f)] = picture_offset[size_t(f % distinct)];
    s.picture_sizes[size_t(f)] = picture_size[size_t(f % distinct)];
  }
  for (uint64_t f : o.bad_frames) {
    if (f >= o.frames) continue;
    // The picture's length, none of its content: no decoder can take these bytes.
    static const char kJunk[] = "NOT A JPEG ";
    Bytes junk(s.picture_sizes[size_t(f)]);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(kJunk[i % (sizeof kJunk - 1)]);
    // Only this frame is pointed at the junk. The shared picture stays as it was, so other frames
    // that use it still decode.
    s.picture_offsets[size_t(f)] = sink.offset();
    if (!sink.write(junk)) return false;
  }

  // The frame table, then the header now that every offset is known.
  s.frame_table_offset = sink.offset();
  Bytes table(size_t(o.frames) * kFrameEntrySize);
  // The table is the last part written, so its end is the end of the file before any truncation.
  const uint64_t end_of_file = s.frame_table_offset + table.size();
  for (uint64_t f = 0; f < o.frames; ++f) {
    const size_t at = size_t(f) * kFrameEntrySize;
    const bool past_end = o.past_end_frames.count(f) != 0;
    // With the table at 5000 and 24 frames, the end is 5384 and the entry says 6384. Only the
    // table gets this offset; the summary keeps the real one.
    put64(table, at, past_end ? end_of_file + 1000 : s.picture_offsets[size_t(f)]);
    put32(table, at + 8, s.picture_sizes[size_t(f)]);
    const Timecode tc = timecode_at(o, f);
    table[at + 12] = tc.hours;
    table[at + 13] = tc.minutes;
    table[at + 14] = tc.seconds;
    table[at + 15] = tc.frames;
  }
  if (!sink.write(table)) return false;

  // Copies exactly 8 bytes, relying on validate having checked the length.
  std::memcpy(header.data(), o.magic.data(), 8);
  put32(header, 8, o.width);
  put32(header, 12, o.height);
  uint32_t rate_bits;
  // Stores the float's bit pattern, not a converted integer.
  std::memcpy(&rate_bits, &o.fps, 4);
  put32(header, 16, rate_bits);
  // The sound flag follows present alone, so it is also set when the format carries no data.
  put32(header, 20, (o.drop_frame ? kFlagDropFrame : 0) | (o.sound.present ? kFlagSound : 0));
  put64(header, 24, o.declared_frames.value_or(o.frames));
  put64(header, 32, o.frame_table_offset.value_or(s.frame_table_offset));
  put64(header, 40, camera_offset);
  put32(header, 48, o.declared_camera_size.value_or(uint32_t(o.camera.size())));
  put32(header, 52, o.declared_meta_count.value_or(uint32_t(o.metadata.size())));
  put64(header, 56, meta_offset);
  put64(header, 64, o.declared_meta_size.value_or(meta.size()));
  put32(header, 72, o.sound.present ? o.sound.channels : 0);
  put32(header, 76, o.sound.present ? o.sound.bits : 0);
  put32(header, 80, o.sound.present ? o.sound.rate : 0);
  put64(header, 88, o.declared_sound_samples.value_or(o.sound.present ? o.sound.samples : 0));
  // Header bytes 84 to 87 and 104 to 111 are not assigned and keep their zeros.
  put64(header, 96, s.sound_offset);
  if (!sink.write_at(0, header)) return false;

  s.file_size = sink.offset();
  if (o.truncate != 0) {
    // The min stops the unsigned subtraction from wrapping: cutting 1500 bytes off a 1000-byte
    // clip leaves an empty one.
    s.file_size -= std::min(o.truncate, s.file_size);
    if (!sink.cut(s.file_size)) return false;
  }
  // Handed over only on success. Offsets are not adjusted for truncation, so some may lie beyond
  // the shortened end.
  if (summary != nullptr) *summary = std::move(s);
  return true;
}

}  // namespace

// meta_number takes the value's length from the parameter type, so in these builders the parameter
// type and the type code must change together.
MetaEntry meta_u8(const std::string& key, uint8_t v) { return meta_number(key, kU8, v); }
MetaEntry meta_s16(const std::string& key, int16_t v) { return meta_number(key, kS16, v); }
MetaEntry meta_u16(const std::string& key, uint16_t v) { return meta_number(key, kU16, v); }
MetaEntry meta_s32(const std::string& key, int32_t v) { return meta_number(key, kS32, v); }
MetaEntry meta_u32(const std::string& key, uint32_t v) { return meta_number(key, kU32, v); }
MetaEntry meta_f32(const std::string& key, float v) { return meta_number(key, kF32, v); }
MetaEntry meta_f64(const std::string& key, double v) { return meta_number(key, kF64, v); }

// The text is stored without a terminator; build writes its length separately.
MetaEntry meta_text(const std::string& key, const std::string& v) {
  return {key, kText, Bytes(v.begin(), v.end())};
}

MetaEntry meta_u32_array(const std::string& key, const std::vector<uint32_t>& v) {
  MetaEntry e{key, kArray, {}};
  // The value starts with the element type, followed by the elements. No count is stored, so two
  // elements make 12 bytes.
  append32(e.value, kU32);
  for (uint32_t x : v) append32(e.value, x);
  return e;
}

MetaEntry meta_raw(const std::string& key, uint32_t type, const Bytes& value) {
  return {key, type, value};
}

std::vector<MetaEntry> default_metadata() {
  return {meta_text("manufacturer", "Blackmagic Design"),
          meta_text("firmware_version", "8.6"),
          meta_u32("iso", 800),
          meta_u16("white_balance_kelvin", 5600),
          meta_s16("white_balance_tint", -3),
          meta_f32("shutter_angle", 180.0f),
          meta_u32_array("crop_origin", {0, 0}),
          meta_u8("camera_number", 1),
          meta_text("lens_type", "Sigma 18-35mm f/1.8 DC HSM"),
          meta_f64("focus_distance_m", 2.5)};
}

bool validate(const ClipOptions& o, std::string* error) {
  auto bad = [&](const char* text) {
    *error = text;
    return false;
  };
  if (o.magic.size() != 8) return bad("the magic must be 8 characters");
  if (o.quality < 1 || o.quality > 100) return bad("JPEG quality must be 1..100");
  // At 16 bytes an entry, this holds the frame table to 160,000,000 bytes.
  if (o.frames > 10'000'000) return bad("at most 10,000,000 frames");
  const uint32_t pw = o.picture_width != 0 ? o.picture_width : o.width;
  const uint32_t ph = o.picture_height != 0 ? o.picture_height : o.height;
  // Without frames nothing is encoded, so a clip with no pictures may have a zero size.
  if (o.frames != 0 && (pw == 0 || ph == 0 || pw > 16384 || ph > 16384)) {
    return bad("pictures must be 1..16384 pixels each way");
  }
  if (o.threads > 64) return bad("at most 64 threads");
  // build narrows these lengths to 32-bit fields, so a longer one would lose its high bits.
  if (o.camera.size() > UINT32_MAX) return bad("camera text too long");
  for (const MetaEntry& e : o.metadata) {
    if (e.key.size() > UINT32_MAX || e.value.size() > UINT32_MAX) return bad("metadata too long");
  }
  return true;
}

bool build_clip(const ClipOptions& options, Bytes* out, std::string* error, ClipSummary* summary) {
  out->clear();
  Sink sink(out);
  if (build(options, sink, error, summary)) return true;
  if (error->empty()) *error = "out of memory";
  return false;
}

bool write_clip(const std::string& path, const ClipOptions& options, std::string* error,
                ClipSummary* summary) {
  // Checked before fopen, because opening with "wb" empties an existing file and rejected options
  // should not cost the user that file.
  if (!validate(options, error)) return false;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  Sink sink(file);
  // build gives no text when a write fails. Starting from an empty string lets the test below tell
  // that case from a described error and fill in errno's text.
  error->clear();
  bool ok = build(options, sink, error, summary);
  if (!ok && error->empty()) *error = path + ": " + std::strerror(errno);
  // fclose flushes what is still buffered, so a full disk may show up only here. An earlier error
  // keeps its own message.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    *error = path + ": " + std::strerror(errno);
  }
  if (!ok) std::remove(path.c_str());
  return ok;
}

Timecode timecode_at(const ClipOptions& o, uint64_t frame) {
  // Labels count in whole frames per second: 29.97 gives 30. The floor of 1 keeps a rate of 0 from
  // dividing by zero below.
  const uint64_t nominal = std::max<long>(1, std::lround(std::isfinite(o.fps) ? o.fps : 0));
  // Drop-frame counting skips frame labels 0 and 1 (0 to 3 at 60) at the start of
  // each minute except every tenth.
  const uint64_t drop = o.drop_frame && (nominal == 30 || nominal == 60) ? nominal / 15 : 0;
  const uint64_t start_minutes = uint64_t(o.start.hours) * 60 + o.start.minutes;
  // Turns the start label into a count of real frames by removing the labels skipped before it. At
  // 29.97 drop-frame, 01:00:00:00 is 108000 - 2 * (60 - 6) = 107892.
  uint64_t n = (start_minutes * 60 + o.start.seconds) * nominal + o.start.frames -
               drop * (start_minutes - start_minutes / 10) + frame;
  if (drop != 0) {
    // Puts the skipped labels back in, so that plain division below gives the label. Ten minutes
    // hold 17982 real frames at 30 and a dropping minute 1798. From 01:00:00:00, frame 1799 is
    // 01:00:59:29 and frame 1800 is 01:01:00:02.
    const uint64_t per_10_minutes = nominal * 600 - drop * 9;
    const uint64_t per_minute = nominal * 60 - drop;
    const uint64_t tens = n / per_10_minutes;
    const uint64_t rest = n % per_10_minutes;
    n += drop * 9 * tens + (rest > drop ? drop * ((rest - drop) / per_minute) : 0);
  }
  Timecode tc;
  tc.frames = uint8_t(n % nominal);
  n /= nominal;
  tc.seconds = uint8_t(n % 60);
  n /= 60;
  tc.minutes = uint8_t(n % 60);
  // Hours wrap at 24, so a clip running past midnight continues at 00.
  tc.hours = uint8_t((n / 60) % 24);
  return tc;
}

std::string timecode_text(const Timecode& tc, bool drop_frame) {
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", tc.hours, tc.minutes, tc.seconds,
                drop_frame ? ';' : ':', tc.frames);
  return text;
}

std::vector<uint8_t> decoded_picture(const Bytes& clip, const ClipSummary& summary,
                                     uint64_t frame, int divisor, int channels, int* width,
                                     int* height) {
  std::vector<uint8_t> out;
  // The location comes from the summary, not the clip's frame table, so a frame listed as past the
  // end can still be read. An empty result means failure; the early returns leave *width and
  // *height untouched.
  if (frame >= summary.picture_offsets.size()) return out;
  const uint64_t offset = summary.picture_offsets[size_t(frame)];
  const uint32_t size = summary.picture_sizes[size_t(frame)];
  // Subtracting after the first test avoids the overflow that offset + size could have.
  if (offset > clip.size() || size > clip.size() - offset) return out;
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return out;
  auto* jpeg = const_cast<uint8_t*>(clip.data() + offset);
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, jpeg, size, &w, &h, &sub, &cs) == 0) {
    const tjscalingfactor f{1, divisor};
    // TJSCALED rounds up: 320x180 with divisor 8 gives 40x23. The buffer must be sized from these
    // scaled values.
    w = TJSCALED(w, f);
    h = TJSCALED(h, f);
    out.resize(size_t(w) * size_t(h) * size_t(channels));
    if (tjDecompress2(tj, jpeg, size, out.data(), w, w * channels, h,
                      channels == 4 ? TJPF_RGBA : TJPF_RGB, 0) != 0) {
      out.clear();
    }
  }
  tjDestroy(tj);
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return out;
}

Bytes sound_bytes(const Sound& s, uint64_t first, uint64_t count) {
  if (!sound_carries_data(s)) return {};
  const uint32_t bytes = s.bits / 8;
  Bytes out(size_t(count) * s.channels * bytes);
  // A quarter of full scale: 32767 * 0.25 = 8191.75 for 16 bits.
  const double amplitude = ((1 << (s.bits - 1)) - 1) * 0.25;
  size_t at = 0;
  for (uint64_t i = first; i < first + count; ++i) {
    for (uint32_t c = 0; c < s.channels; ++c) {
      // Each channel has its own pitch, 440 Hz for channel 0 and 660 Hz for channel 1, so swapped
      // channels can be told apart.
      const double hz = 220.0 * (c + 2);
      // The phase is reduced to one period in integers first, so long clips stay
      // exact and every machine computes the same samples.
      const uint64_t period_pos = (i * uint64_t(hz)) % s.rate;
      const auto v = int32_t(std::lround(amplitude * std::sin(2 * M_PI * double(period_pos) / s.rate)));
      // Low byte first. For 24 bits the top byte is dropped, which keeps the sign: -2 becomes FE
      // FF FF.
      for (uint32_t b = 0; b < bytes; ++b) out[at++] = uint8_t(uint32_t(v) >> (8 * b));
    }
  }
  return out;
}

}  // namespace brawclip
