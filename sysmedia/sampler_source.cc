#include "sysmedia/sampler_source.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace sysmedia {

OpenStatus SampleSource::open(const char* path, std::unique_ptr<SampleSource>* source) {
  source->reset();
  FormatContextPtr format;
  OpenStatus status = open_media_file(path, Probe::kHeader, &format);
  if (status != OpenStatus::kOk) return status;
  std::unique_ptr<SampleSource> opened(new (std::nothrow) SampleSource());
  if (!opened) return OpenStatus::kNoMemory;
  opened->format_ = std::move(format);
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
  if (format_->start_time != AV_NOPTS_VALUE) {
    return av_rescale_q(format_->start_time, AV_TIME_BASE_Q, stream_->time_base);
  }
  return 0;
}

std::vector<int64_t> SampleSource::key_frames(bool allow_scan) {
  std::vector<int64_t> keys;
  int count = avformat_index_get_entries_count(stream_);
  // Some demuxers (Matroska) read their index only when first asked to
  // seek: a seek to the start loads it without reading any picture. Not in
  // a file cut short, whose index (at its end) is gone: there the seek reads
  // on to the cut, looking for one, and leaves the demuxer at its end.
  AVIOContext* io = format_->pb;
  if (count == 0 && io != nullptr && (io->seekable & AVIO_SEEKABLE_NORMAL) != 0 &&
      !file_cut_short(*format_, stream_) &&
      av_seek_frame(format_.get(), stream_->index, INT64_MIN, AVSEEK_FLAG_BACKWARD) >= 0) {
    count = avformat_index_get_entries_count(stream_);
  }
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(stream_, i);
    if (entry != nullptr && (entry->flags & AVINDEX_KEYFRAME) != 0 &&
        (entry->flags & AVINDEX_DISCARD_FRAME) == 0) {
      keys.push_back(entry->timestamp);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  // An index that stops well before the end (a fragmented file, a cut
  // index) would leave the tail without key frames: read the packets then.
  bool covers = !keys.empty();
  if (covers && stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0) {
    int64_t widest = 0;
    for (size_t i = 1; i < keys.size(); ++i) widest = std::max(widest, keys[i] - keys[i - 1]);
    int64_t slack = av_rescale_q(2, AVRational{1, 1}, stream_->time_base);
    int64_t end = origin() + stream_->duration;
    covers = end - keys.back() <= std::max(widest, int64_t{0}) * 2 + slack;
  }
  if (covers) return keys;

  keys.clear();
  if (!allow_scan) return keys;
  PacketPtr packet = make_packet();
  if (!packet) return keys;
  while (read_packet(packet.get()) == 0) {
    int64_t shown = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (shown != AV_NOPTS_VALUE) scanned_end_ = std::max(scanned_end_, shown);
    if ((packet->flags & AV_PKT_FLAG_KEY) != 0 && (packet->flags & AV_PKT_FLAG_DISCARD) == 0) {
      int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (stamp != AV_NOPTS_VALUE) keys.push_back(stamp);
    }
    av_packet_unref(packet.get());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (!keys.empty()) seek_to_key(keys.front(), keys.size() > 1 ? keys[1] : INT64_MAX);
  return keys;
}

int SampleSource::read_packet(AVPacket* packet) {
  for (;;) {
    int result = av_read_frame(format_.get(), packet);
    if (result < 0) return result;
    if (packet->stream_index == stream_->index) return 0;
    av_packet_unref(packet);
  }
}

bool SampleSource::seek_to_key(int64_t key, int64_t next) {
  int64_t gap = next == INT64_MAX ? av_rescale_q(10, AVRational{1, 1}, stream_->time_base)
                                  : next - key;
  return seek_key_frame(key + std::max<int64_t>(gap / 2, 0));
}

bool SampleSource::seek_key_frame(int64_t timestamp) {
  if (av_seek_frame(format_.get(), stream_->index, timestamp, AVSEEK_FLAG_BACKWARD) < 0) {
    return false;
  }
  if (decoder_) avcodec_flush_buffers(decoder_.get());
  return true;
}

}  // namespace sysmedia
