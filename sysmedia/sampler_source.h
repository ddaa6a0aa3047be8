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
#include <string>
#include <vector>

#include "sysmedia/huge_frames.h"
#include "sysmedia/media.h"

namespace sysmedia {

// A key frame: where it is shown, and how to find its packet again.
struct KeyFrame {
  int64_t pts;      // presentation time stamp, track time base
  int64_t dts;      // decoding time stamp as the demuxer gives it; AV_NOPTS_VALUE
  int64_t target;   // the time stamp a seek by time aims at
  int64_t pos;      // a byte position at or before its packet; -1
  int64_t ordinal;  // its packet's number in decoding order, from the pass; -1
  int size;         // its packet's size and a checksum of its start, to
  uint32_t check;   // know the packet again after a seek by bytes
};

// Every packet's time stamps as the pass over every packet worked them out,
// by packet number in decoding order.
struct PacketStamps {
  std::vector<int64_t> pts;
  std::vector<int64_t> dts;
};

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

  // The track time stamp of clip time 0: the track's start from the
  // header, else the earliest presentation time key_frames' pass saw, else
  // the clip's start.
  int64_t origin() const;

  // The track's key frames, ascending in presentation time, found once
  // and kept. From the container's index where that lists them all
  // (Matroska, AVI, QuickTime and MP4; where the index holds decoding
  // times, each key frame's packet is read for its presentation time);
  // otherwise by reading every packet once, demuxing only. Either may leave
  // the read position at the first key frame. Empty when the track has none
  // that can be found.
  const std::vector<KeyFrame>& key_frames();

  // Takes another source's key frames of the same file, so that a worker
  // does not read the clip again.
  void share_key_frames(const SampleSource& other);

  // The latest presentation time stamp (track time base) that key_frames
  // read in its pass over every packet; INT64_MIN when it made none.
  int64_t scanned_end() const { return scanned_end_; }

  // Reads the track's next packet into `packet`. 0, AVERROR_EOF or another
  // negative FFmpeg error. After seek_to_key, packets carry the time stamps
  // the pass over every packet worked out for them, where it made one.
  int read_packet(AVPacket* packet);

  // Moves the read position so that the next read_packet returns the
  // packet of key frame `index` (of key_frames()), and clears the decoder.
  // Where the demuxer lands is checked, not trusted: a landing after the
  // key frame tries from an earlier one. False when it cannot be reached.
  bool seek_to_key(size_t index);

  AVFormatContext* format() const { return format_.get(); }
  AVStream* stream() const { return stream_; }
  AVCodecContext* decoder() const { return decoder_.get(); }

 private:
  SampleSource() = default;
  bool find_track();
  bool probe_streams();
  enum class IndexTimes { kNone, kPresentation, kDecoding };
  IndexTimes index_times() const;
  void keys_from_index(IndexTimes times);
  void keys_from_packets();
  bool reopen();
  bool seek_by_bytes(const KeyFrame& key);
  bool seek_by_time(const KeyFrame& key, int64_t target);
  bool rewind();
  bool find_key_packet(const KeyFrame& key, bool by_content);

  FormatContextPtr format_;
  // Declared before the decoder, so it outlives it; attached only when
  // open_decoder is asked for huge pages.
  HugeFramePool pictures_;
  CodecContextPtr decoder_;
  AVStream* stream_ = nullptr;
  int rotation_ = 0;
  std::string path_;
  std::shared_ptr<const std::vector<KeyFrame>> keys_;
  std::shared_ptr<const PacketStamps> stamps_;  // when the pass made the key list
  bool seek_bytes_ = false;   // key frames are reached by byte position
  int64_t ordinal_ = -1;      // number of the next packet read; -1 unknown
  PacketPtr held_;            // the key frame's packet, read by seek_to_key
  bool holding_ = false;      // held_ is the next packet
  int64_t scanned_end_ = INT64_MIN;
  int64_t scanned_start_ = INT64_MAX;
  bool probed_ = false;
  bool moved_ = false;  // the read position left the start while finding key frames
};

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_SAMPLER_SOURCE_H_
