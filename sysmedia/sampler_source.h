// The frame sampler's view of a clip: its first video track, read through a
// demuxer of its own, with what the sampler needs to plan: the display size,
// the duration, the time origin and the key frames.
//
// Unlike VideoInput (media.h) this opens the clip as cheaply as the container
// allows: when the header already gives the track's size and codec, nothing
// is probed or decoded, and a decoder is opened only when asked for. It hands
// out packets, so the sampler can choose which ones to decode.
//
// Threads: one SampleSource is used by one thread at a time; the sampler
// opens one per worker. The decoder's own FFmpeg threads never call back.
#ifndef TAVRO_SYSMEDIA_SAMPLER_SOURCE_H_
#define TAVRO_SYSMEDIA_SAMPLER_SOURCE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "sysmedia/huge_frames.h"
#include "sysmedia/media.h"

namespace sysmedia {

class SampleSource {
 public:
  // Opens `path` as open_media_file (Probe::kHeader) does and finds its
  // first video track. On kOk `*source` holds the source.
  static OpenStatus open(const char* path, std::unique_ptr<SampleSource>* source);

  SampleSource(const SampleSource&) = delete;
  SampleSource& operator=(const SampleSource&) = delete;
  ~SampleSource();

  // Opens the track's decoder with `thread_count` threads (0: one per core)
  // of the given FF_THREAD_* kinds. False when the codec is unknown or
  // refuses; the source stays usable for reading. With `huge_pages`, its
  // pictures come from a HugeFramePool of the source's own (for decoders
  // that decode only a few key frames, so start cold).
  bool open_decoder(int thread_count, int thread_type, bool huge_pages = false);

  // The size a viewer sees: the stored size with the pixel aspect ratio
  // applied to the width, swapped for a quarter turn. 0 x 0 when unknown.
  void display_size(double* width, double* height) const;

  // Clockwise quarter turns, in degrees, that set a stored picture upright.
  int rotation() const { return rotation_; }

  // The clip's duration in seconds; 0 when unknown. A guess from the bit
  // rate does not count as known.
  double duration_seconds();

  // The track time stamp of clip time 0.
  int64_t origin() const;

  // Time stamps (track time base) of the key frames, ascending, from the
  // container's index when it covers the track; seeking to one lands on it.
  // Otherwise, with allow_scan, by reading every packet once (demuxing only,
  // the read position is then back at the start); without, none. Empty when
  // the track has none that can be found.
  std::vector<int64_t> key_frames(bool allow_scan);

  // The latest presentation time stamp (track time base) that key_frames
  // read in its scan of every packet; INT64_MIN when it did not scan.
  int64_t scanned_end() const { return scanned_end_; }

  // Reads the track's next packet into `packet`. 0, AVERROR_EOF or another
  // negative FFmpeg error.
  int read_packet(AVPacket* packet);

  // Moves the read position to the key frame at or before `timestamp`
  // (track time base) and clears the decoder. False when the demuxer cannot.
  bool seek_key_frame(int64_t timestamp);

  // Moves the read position to the key frame `key`, one of key_frames(),
  // `next` being the key frame after it (INT64_MAX for the last). Index
  // times may be decoding times while the demuxer seeks by presentation
  // time (MP4 with B-frames), so the seek aims between the two key frames.
  bool seek_to_key(int64_t key, int64_t next);

  AVFormatContext* format() const { return format_.get(); }
  AVStream* stream() const { return stream_; }
  AVCodecContext* decoder() const { return decoder_.get(); }

 private:
  SampleSource() = default;
  bool find_track();
  bool probe_streams();

  FormatContextPtr format_;
  // Declared before the decoder, so it outlives it; attached only when
  // open_decoder is asked for huge pages.
  HugeFramePool pictures_;
  CodecContextPtr decoder_;
  AVStream* stream_ = nullptr;
  int rotation_ = 0;
  int64_t scanned_end_ = INT64_MIN;
  bool probed_ = false;
};

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_SAMPLER_SOURCE_H_
