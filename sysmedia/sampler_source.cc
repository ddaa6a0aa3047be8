#include "sysmedia/sampler_source.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>

extern "C" {
#include <libavutil/crc.h>
}

namespace sysmedia {

OpenStatus SampleSource::open(const char* path, std::unique_ptr<SampleSource>* source) {
  source->reset();
  FormatContextPtr format;
  OpenStatus status = open_media_file(path, Probe::kHeader, &format);
  if (status != OpenStatus::kOk) return status;
  std::unique_ptr<SampleSource> opened(new (std::nothrow) SampleSource());
  if (!opened) return OpenStatus::kNoMemory;
  opened->format_ = std::move(format);
  opened->path_ = path;
  AVFormatContext* raw = opened->format_.get();

  // Probing reads and may decode several pictures: only when the header
  // leaves the track's size or codec open, or the container has no header.
  bool header_suffices = (raw->ctx_flags & AVFMTCTX_NOHEADER) == 0 && opened->find_track() &&
                         opened->stream_->codecpar->codec_id != AV_CODEC_ID_NONE &&
                         opened->stream_->codecpar->width > 0 &&
                         opened->stream_->codecpar->height > 0;
  if (!header_suffices) {
    if (!opened->probe_streams()) return OpenStatus::kUnreadable;
    if (!opened->find_track()) return OpenStatus::kNoVideo;
  }

  opened->rotation_ = display_rotation(*opened->stream_);
  *source = std::move(opened);
  return OpenStatus::kOk;
}

SampleSource::~SampleSource() = default;

bool SampleSource::probe_streams() {
  if (probed_) return true;
  probed_ = true;
  return avformat_find_stream_info(format_.get(), nullptr) >= 0;
}

bool SampleSource::find_track() {
  stream_ = pick_video_track(format_.get());
  return stream_ != nullptr;
}

bool SampleSource::open_decoder(int thread_count, int thread_type, bool huge_pages) {
  return sysmedia::open_decoder(*stream_, thread_count, thread_type, &decoder_,
                                huge_pages ? &pictures_ : nullptr) == OpenStatus::kOk;
}

void SampleSource::display_size(double* width, double* height) const {
  const AVCodecParameters& track = *stream_->codecpar;
  *width = 0;
  *height = 0;
  if (track.width <= 0 || track.height <= 0) return;
  AVRational ratio = av_guess_sample_aspect_ratio(format_.get(), stream_, nullptr);
  double shown_width = track.width;
  if (ratio.num > 0 && ratio.den > 0) shown_width = shown_width * ratio.num / ratio.den;
  const bool quarter = rotation_ == 90 || rotation_ == 270;
  *width = quarter ? track.height : shown_width;
  *height = quarter ? shown_width : track.height;
}

double SampleSource::duration_seconds() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    AVFormatContext* format = format_.get();
    bool guessed = probed_ && format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0 && !guessed) {
      return static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    if (stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0 && !guessed) {
      return static_cast<double>(stream_->duration) * av_q2d(stream_->time_base);
    }
    // The header did not say: let FFmpeg read ahead and work it out.
    if (probed_ || !probe_streams()) break;
  }
  return 0;
}

int64_t SampleSource::origin() const {
  if (stream_->start_time != AV_NOPTS_VALUE) return stream_->start_time;
  // Some headers (ASF) leave it open: the pass over the packets saw it.
  if (scanned_start_ != INT64_MAX) return scanned_start_;
  if (format_->start_time != AV_NOPTS_VALUE) {
    return av_rescale_q(format_->start_time, AV_TIME_BASE_Q, stream_->time_base);
  }
  return 0;
}

namespace {

// The temporal reference and coding type (1 I, 2 P, 3 B) of an MPEG-1/2
// packet's first picture header, and whether a group-of-pictures header
// comes before it. False when the packet holds no picture header.
bool mpeg_picture_header(const AVPacket& packet, int* reference, int* type, bool* group) {
  const uint8_t* data = packet.data;
  *group = false;
  for (int i = 0; i + 5 < packet.size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (data[i + 3] == 0xB8) *group = true;
    if (data[i + 3] == 0x00) {
      *reference = (data[i + 4] << 2) | (data[i + 5] >> 6);
      *type = (data[i + 5] >> 3) & 7;
      return true;
    }
  }
  return false;
}

// Identifies a packet after a seek by bytes: its start is enough among the
// few packets read before it.
uint32_t packet_check(const AVPacket& packet) {
  const int bytes = std::min(packet.size, 4096);
  return av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0, packet.data, static_cast<size_t>(bytes));
}

bool is_key(const AVPacket& packet) {
  return (packet.flags & AV_PKT_FLAG_KEY) != 0 && (packet.flags & AV_PKT_FLAG_DISCARD) == 0;
}

// MPEG-1/2 streams in program streams stamp only some pictures; the others'
// presentation times follow from their temporal reference (display order
// within the group of pictures) and one picture of the group whose time is
// known: a stamped one, or a B-picture, shown as soon as it is decoded.
// Groups are told apart by their group headers.
void stamp_mpeg_pictures(const std::vector<int16_t>& references, const std::vector<int8_t>& types,
                         const std::vector<uint8_t>& groups, int64_t frame, PacketStamps* stamps) {
  const size_t count = references.size();
  std::vector<int64_t>& pts = stamps->pts;
  const std::vector<int64_t>& dts = stamps->dts;
  int64_t lag = AV_NOPTS_VALUE;
  for (size_t start = 0; start < count;) {
    size_t end = start + 1;
    while (end < count && groups[end] == 0) ++end;
    int64_t base = AV_NOPTS_VALUE;
    for (size_t i = start; i < end && base == AV_NOPTS_VALUE; ++i) {
      if (references[i] >= 0 && pts[i] != AV_NOPTS_VALUE) base = pts[i] - references[i] * frame;
    }
    for (size_t i = start; i < end && base == AV_NOPTS_VALUE; ++i) {
      if (references[i] >= 0 && types[i] == 3 && dts[i] != AV_NOPTS_VALUE) {
        base = dts[i] - references[i] * frame;
      }
    }
    // A group with neither (the last, short and unstamped) keeps the
    // distance between decoding and display of the group before it.
    if (base == AV_NOPTS_VALUE && lag != AV_NOPTS_VALUE && dts[start] != AV_NOPTS_VALUE) {
      base = dts[start] + lag;
    } else if (base != AV_NOPTS_VALUE && dts[start] != AV_NOPTS_VALUE) {
      lag = base - dts[start];
    }
    for (size_t i = start; i < end && base != AV_NOPTS_VALUE; ++i) {
      if (pts[i] == AV_NOPTS_VALUE && references[i] >= 0) pts[i] = base + references[i] * frame;
    }
    start = end;
  }
}

}  // namespace

// Back to where the track starts, as it was opened.
bool SampleSource::rewind() {
  held_.reset();
  holding_ = false;
  ordinal_ = -1;
  if (!reopen()) return false;
  moved_ = false;
  return true;
}

bool SampleSource::reopen() {
  FormatContextPtr format;
  if (open_media_file(path_.c_str(), Probe::kHeader, &format) != OpenStatus::kOk) return false;
  if (probed_ && avformat_find_stream_info(format.get(), nullptr) < 0) return false;
  AVStream* stream = pick_video_track(format.get());
  if (stream == nullptr || stream->index != stream_->index) return false;
  format_ = std::move(format);
  stream_ = stream;
  return true;
}

// What an index that lists every key frame holds: Matroska's cues and
// AVI's index hold presentation times; QuickTime's holds decoding times,
// which are presentation times only for codecs that never reorder. Other
// indexes (transport and program streams, FLV, ASF) are built as the
// demuxer reads, or are sparse: none counts.
SampleSource::IndexTimes SampleSource::index_times() const {
  std::string_view name = format_->iformat->name;
  if (name == "matroska,webm" || name == "avi") return IndexTimes::kPresentation;
  if (name.substr(0, 4) == "mov,") {
    const AVCodecDescriptor* codec = avcodec_descriptor_get(stream_->codecpar->codec_id);
    return codec != nullptr && (codec->props & AV_CODEC_PROP_REORDER) == 0
               ? IndexTimes::kPresentation
               : IndexTimes::kDecoding;
  }
  return IndexTimes::kNone;
}

const std::vector<KeyFrame>& SampleSource::key_frames() {
  if (keys_) return *keys_;
  IndexTimes times = index_times();
  if (times != IndexTimes::kNone) keys_from_index(times);
  if (!keys_ || keys_->empty()) keys_from_packets();
  return *keys_;
}

void SampleSource::share_key_frames(const SampleSource& other) {
  keys_ = other.keys_;
  stamps_ = other.stamps_;
  seek_bytes_ = other.seek_bytes_;
}

void SampleSource::keys_from_index(IndexTimes times) {
  auto keys = std::make_shared<std::vector<KeyFrame>>();
  keys_ = keys;
  int count = avformat_index_get_entries_count(stream_);
  // Some demuxers (Matroska) read their index only when first asked to
  // seek: a seek to the start loads it without reading any picture. Not in
  // a file cut short, whose index (at its end) is gone: there the seek reads
  // on to the cut, looking for one, and leaves the demuxer at its end. A
  // seek that fails has read every cluster looking for cues: start afresh.
  AVIOContext* io = format_->pb;
  if (count == 0 && io != nullptr && (io->seekable & AVIO_SEEKABLE_NORMAL) != 0 &&
      !file_cut_short(*format_, stream_)) {
    if (av_seek_frame(format_.get(), stream_->index, INT64_MIN, AVSEEK_FLAG_BACKWARD) >= 0) {
      count = avformat_index_get_entries_count(stream_);
    } else if (!reopen()) {
      return;
    }
  }
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(stream_, i);
    if (entry != nullptr && (entry->flags & AVINDEX_KEYFRAME) != 0 &&
        (entry->flags & AVINDEX_DISCARD_FRAME) == 0) {
      keys->push_back(
          KeyFrame{entry->timestamp, entry->timestamp, entry->timestamp, entry->pos, -1, 0, 0});
    }
  }
  std::sort(keys->begin(), keys->end(),
            [](const KeyFrame& a, const KeyFrame& b) { return a.pts < b.pts; });
  keys->erase(std::unique(keys->begin(), keys->end(),
                          [](const KeyFrame& a, const KeyFrame& b) { return a.pts == b.pts; }),
              keys->end());

  // An index that stops well before the end (a fragmented file, a cut
  // index, cues of one key frame) would leave the tail without key frames.
  // Without a duration there is nothing to check against: read the packets.
  int64_t duration = stream_->duration;
  if ((duration == AV_NOPTS_VALUE || duration <= 0) && format_->duration != AV_NOPTS_VALUE) {
    duration = av_rescale_q(format_->duration, AV_TIME_BASE_Q, stream_->time_base);
  }
  if (keys->empty() || duration == AV_NOPTS_VALUE || duration <= 0) {
    keys->clear();
    return;
  }
  int64_t widest = 0;
  for (size_t i = 1; i < keys->size(); ++i) {
    widest = std::max(widest, (*keys)[i].pts - (*keys)[i - 1].pts);
  }
  int64_t slack = av_rescale_q(2, AVRational{1, 1}, stream_->time_base);
  int64_t end = origin() + duration;
  if (end - keys->back().pts > widest * 2 + slack) {
    keys->clear();
    return;
  }
  if (times == IndexTimes::kDecoding) {
    // Each key frame's packet tells its presentation time: reading those
    // alone costs a fraction of reading every packet.
    PacketPtr packet = make_packet();
    moved_ = true;
    for (KeyFrame& key : *keys) {
      if (!packet ||
          av_seek_frame(format_.get(), stream_->index, key.target, AVSEEK_FLAG_BACKWARD) < 0 ||
          read_packet(packet.get()) != 0 || !is_key(*packet) || packet->pos != key.pos ||
          packet->pts == AV_NOPTS_VALUE) {
        keys->clear();
        return;
      }
      key.pts = packet->pts;
      key.dts = packet->dts;
      av_packet_unref(packet.get());
    }
    std::sort(keys->begin(), keys->end(),
              [](const KeyFrame& a, const KeyFrame& b) { return a.pts < b.pts; });
    if (!seek_to_key(0)) keys->clear();
  }
}

void SampleSource::keys_from_packets() {
  auto keys = std::make_shared<std::vector<KeyFrame>>();
  auto stamps = std::make_shared<PacketStamps>();
  keys_ = keys;
  const std::string_view name = format_->iformat->name;
  // Demuxers that find their way from any byte (transport and program
  // streams, FLV) are sent to the key frame's own bytes: their seeks by
  // time search by time stamps and land where they land.
  seek_bytes_ = name == "mpegts" || name == "mpeg" || name == "flv";
  const AVCodecID codec = stream_->codecpar->codec_id;
  const bool mpeg = codec == AV_CODEC_ID_MPEG1VIDEO || codec == AV_CODEC_ID_MPEG2VIDEO;
  if (moved_ && !rewind()) return;
  std::vector<int16_t> references;
  std::vector<int8_t> types;
  std::vector<uint8_t> groups;
  int64_t frame = 0;
  // Until a packet tells its position, the start: these demuxers find
  // their way from any byte.
  int64_t last_pos = 0;
  ordinal_ = -1;
  held_.reset();
  PacketPtr packet = make_packet();
  if (!packet) return;
  while (read_packet(packet.get()) == 0) {
    const int64_t ordinal = static_cast<int64_t>(stamps->pts.size());
    stamps->pts.push_back(packet->pts);
    stamps->dts.push_back(packet->dts);
    if (frame == 0 && packet->duration > 0) frame = packet->duration;
    if (mpeg) {
      int reference = -1, type = 0;
      bool group = false;
      if (!mpeg_picture_header(*packet, &reference, &type, &group)) reference = -1;
      references.push_back(static_cast<int16_t>(reference));
      types.push_back(static_cast<int8_t>(type));
      groups.push_back(group || ordinal == 0 ? 1 : 0);
    }
    if (is_key(*packet)) {
      keys->push_back(KeyFrame{packet->pts, packet->dts,
                               packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts,
                               packet->pos >= 0 ? packet->pos : last_pos, ordinal, packet->size,
                               packet_check(*packet)});
    }
    if (packet->pos >= 0) last_pos = packet->pos;
    av_packet_unref(packet.get());
  }
  if (mpeg) {
    AVRational rate = stream_->avg_frame_rate.num > 0 ? stream_->avg_frame_rate
                                                       : stream_->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) frame = av_rescale_q(1, av_inv_q(rate), stream_->time_base);
    if (frame > 0) stamp_mpeg_pictures(references, types, groups, frame, stamps.get());
  }
  for (size_t i = 0; i < stamps->pts.size(); ++i) {
    int64_t shown = stamps->pts[i] != AV_NOPTS_VALUE ? stamps->pts[i] : stamps->dts[i];
    if (shown != AV_NOPTS_VALUE) {
      scanned_end_ = std::max(scanned_end_, shown);
      scanned_start_ = std::min(scanned_start_, shown);
    }
  }
  for (KeyFrame& key : *keys) {
    key.pts = stamps->pts[key.ordinal];
    if (key.pts == AV_NOPTS_VALUE) key.pts = stamps->dts[key.ordinal];
  }
  keys->erase(std::remove_if(keys->begin(), keys->end(),
                             [](const KeyFrame& key) { return key.pts == AV_NOPTS_VALUE; }),
              keys->end());
  std::stable_sort(keys->begin(), keys->end(),
                   [](const KeyFrame& a, const KeyFrame& b) { return a.pts < b.pts; });
  keys->erase(std::unique(keys->begin(), keys->end(),
                          [](const KeyFrame& a, const KeyFrame& b) { return a.pts == b.pts; }),
              keys->end());
  if (seek_bytes_) stamps_ = stamps;
  if (!keys->empty()) seek_to_key(0);
}

int SampleSource::read_packet(AVPacket* packet) {
  if (holding_) {
    holding_ = false;
    av_packet_move_ref(packet, held_.get());
    return 0;
  }
  for (;;) {
    int result = av_read_frame(format_.get(), packet);
    if (result < 0) return result;
    if (packet->stream_index == stream_->index) break;
    av_packet_unref(packet);
  }
  if (ordinal_ >= 0 && stamps_) {
    if (static_cast<size_t>(ordinal_) < stamps_->pts.size()) {
      packet->pts = stamps_->pts[ordinal_];
      packet->dts = stamps_->dts[ordinal_];
      ++ordinal_;
    } else {
      ordinal_ = -1;
    }
  }
  return 0;
}

// Reads on to the key frame's packet and holds it for the next read_packet.
// Gives up at a later key frame: the seek landed beyond it.
bool SampleSource::find_key_packet(const KeyFrame& key, bool by_content) {
  constexpr int kMaxPackets = 20000;
  if (!held_) held_ = make_packet();
  if (!held_) return false;
  AVPacket* packet = held_.get();
  for (int i = 0; i < kMaxPackets; ++i) {
    if (read_packet(packet) != 0) return false;
    if (is_key(*packet)) {
      bool same = by_content ? packet->size == key.size && packet_check(*packet) == key.check
                             : packet->pts == key.pts ||
                                   (key.dts != AV_NOPTS_VALUE && packet->dts == key.dts);
      if (same) {
        holding_ = true;
        return true;
      }
      bool later = by_content ? false
                              : (packet->pts != AV_NOPTS_VALUE && packet->pts > key.pts) ||
                                    (key.dts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE &&
                                     packet->dts > key.dts);
      if (later) {
        av_packet_unref(packet);
        return false;
      }
    }
    av_packet_unref(packet);
  }
  return false;
}

bool SampleSource::seek_by_bytes(const KeyFrame& key) {
  if (key.pos < 0) return false;
  if (av_seek_frame(format_.get(), -1, key.pos, AVSEEK_FLAG_BYTE) < 0) return false;
  if (!find_key_packet(key, /*by_content=*/true)) return false;
  held_->pts = stamps_->pts[key.ordinal];
  held_->dts = stamps_->dts[key.ordinal];
  ordinal_ = key.ordinal + 1;
  return true;
}

bool SampleSource::seek_by_time(const KeyFrame& key, int64_t target) {
  if (av_seek_frame(format_.get(), stream_->index, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
  return find_key_packet(key, /*by_content=*/false);
}

bool SampleSource::seek_to_key(size_t index) {
  if (held_) av_packet_unref(held_.get());
  holding_ = false;
  ordinal_ = -1;
  if (decoder_) avcodec_flush_buffers(decoder_.get());
  if (!keys_ || index >= keys_->size()) return false;
  const std::vector<KeyFrame>& keys = *keys_;
  const KeyFrame& key = keys[index];
  // Demuxers may land after the place asked for: try from the key frame
  // itself, then from the two before it, then from the start.
  for (size_t back = 0; back <= 3; ++back) {
    const bool start = back == 3 || back > index;
    const KeyFrame& from = keys[start ? 0 : index - back];
    if (seek_bytes_ && stamps_) {
      KeyFrame aim = key;
      aim.pos = from.pos;
      if (seek_by_bytes(aim)) return true;
    } else {
      int64_t target = start ? INT64_MIN : from.target;
      if (seek_by_time(key, target)) return true;
    }
    if (start) break;
  }
  return false;
}

}  // namespace sysmedia
