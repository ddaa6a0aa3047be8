// Writes sample Canon-container clips for the stand-in Canon SDK (layout in
// README.md): ftyp, moov (mvhd, Canon metadata uuid, a video track with a
// "CRAW" entry, a timed-metadata track with a "CTMD" entry), mdat with each
// frame's stand-in video sample followed by its timed-metadata sample.
//
// Knobs in ClipOptions produce the malformed files the container parser must
// refuse; edit_moov lets a caller change the movie box in any other way.
//
// Threads: write_clip encodes pictures on `threads` worker threads of its own
// and writes them in frame order from the calling thread. Separate calls are
// independent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "box.h"
#include "picture.h"

namespace crmclip {

struct ClipOptions {
  uint32_t frames = 24;         // video samples
  int width = 1920;             // 1..65535
  int height = 1080;            // 1..65535
  int quality = 85;             // JPEG quality 1..100
  Subsampling subsampling = Subsampling::k420;
  ClipTexts texts;              // each may be absent
  bool big_endian_tiff = false; // "MM" instead of "II" TIFF structures
  std::set<uint32_t> bad_frames;  // frames whose JPEG bytes are garbage (header intact)
  uint32_t timescale = 24000;   // stts: 1001 ticks per frame, 23.976 fps
  uint32_t frame_duration = 1001;
  unsigned threads = 0;         // encoder threads; 0 = up to 8, by the machine
  std::string jpeg_dir;         // non-empty: also write each frame's JPEG there as frame_NNNNNN.jpg

  // Container knobs (defaults give a well-formed clip).
  std::string brand = "crx ";           // ftyp major brand (four characters)
  bool ftyp = true;                     // false: no ftyp box
  bool moov_after_mdat = false;         // the movie box after the media data
  bool stco = false;                    // 32-bit "stco" in place of "co64"
  bool second_video_track = false;      // a second "vide" track on the same samples
  bool audio_track = false;             // a "soun" track the parser walks over
  std::optional<uint32_t> meta_frames;  // timed-metadata samples (default: frames)
  bool canon_box = true;                // false: no Canon metadata box
  bool craw_entry = true;               // false: the video stsd holds no "CRAW" entry
  uint32_t samples_per_chunk = 1;       // per track; a partial last chunk adds an stsc entry
  uint64_t truncate = 0;                // bytes cut off the end of the file
  // Called on the finished movie box (before sizes are final too, so it must
  // not depend on sample offsets and must change the box the same way twice).
  std::function<void(Box& moov)> edit_moov;
};

// What a written clip holds, for tests and the command line's summary.
struct ClipSummary {
  uint64_t file_size = 0;
  uint64_t moov_offset = 0;
  uint64_t mdat_offset = 0;
  std::vector<uint64_t> video_offsets;  // absolute, per frame
  std::vector<uint32_t> video_sizes;
  std::vector<uint64_t> meta_offsets;
};

// Checks options; false with a message naming the bad one.
bool validate(const ClipOptions& options, std::string* error);

// Writes the clip to path (replaced). False with a message on any failure;
// a partly written file is removed.
bool write_clip(const std::string& path, const ClipOptions& options, std::string* error,
                ClipSummary* summary = nullptr);

// The same clip in memory.
bool build_clip(const ClipOptions& options, Bytes* out, std::string* error, ClipSummary* summary = nullptr);

// Writes bytes to path (replaced); for hand-composed files.
bool write_file(const std::string& path, const Bytes& bytes, std::string* error);

}  // namespace crmclip
