/*
 * Opens a clip through FFmpeg, picks one video track and hands out its decoded pictures, with
 * helpers that settle colour, rotation and whether the file is whole. VideoInput::open runs
 * open_media_file, pick_video_track and open_decoder in that order, because each needs what the
 * one before it produced. next_frame then alternates between receiving pictures and feeding
 * packets until the decoder is drained. State carries across its calls in draining_,
 * input_complete_ and the pair done_ and final_, which makes the outcome stick. Resources are
 * built in local smart pointers and moved to the caller only on success, so early returns free
 * them.
 */
#include "sysmedia/media.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "sysmedia/huge_frames.h"

namespace sysmedia {

FramePtr make_frame() { return FramePtr(av_frame_alloc()); }

PacketPtr make_packet() { return PacketPtr(av_packet_alloc()); }

void quiet_ffmpeg_log() { av_log_set_level(AV_LOG_QUIET); }

namespace {

// The JPEG pixel formats are full range by definition, whatever the tag says.
bool is_jpeg_format(AVPixelFormat format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return false;
  }
}

bool is_rgb_like(AVPixelFormat format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  // Palette formats count as RGB because their palette entries are RGB colours. A format without a
  // descriptor gives false.
  return desc != nullptr && (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) != 0;
}

// Reads an EBML variable-length number at *pos. Returns false when it runs
// past `size` or is longer than 8 bytes. *unknown is set for the all-ones
// value that means "size unknown".
bool read_vint(const uint8_t* head, size_t size, size_t* pos, bool keep_marker, uint64_t* value,
               bool* unknown) {
  // A zero first byte has no marker bit, which would mean a length above 8. Rejecting it here is
  // also what guarantees that the loop below ends.
  if (*pos >= size || head[*pos] == 0) return false;
  const uint8_t first = head[*pos];
  // The length is one more than the number of leading zero bits: 0x1A is 0001 1010, so three zeros
  // give four bytes.
  int length = 1;
  while ((first & (0x80 >> (length - 1))) == 0) ++length;
  if (size - *pos < static_cast<size_t>(length)) return false;
  // Element ids are compared with their marker bit included, while sizes drop it: the size byte
  // 0x82 becomes 0x82 & 0x7F = 2.
  uint64_t number = keep_marker ? first : first & (0xFFu >> length);
  // Only the value bits count. For 0x01 the mask is empty, so this starts out true and the seven
  // bytes that follow decide.
  bool all_ones = (first & (0xFFu >> length)) == (0xFFu >> length);
  for (int i = 1; i < length; ++i) {
    number = (number << 8) | head[*pos + i];
    all_ones = all_ones && head[*pos + i] == 0xFF;
  }
  *pos += length;
  *value = number;
  *unknown = all_ones;
  return true;
}

}  // namespace

int64_t declared_file_size(const uint8_t* head, size_t size) {
  if (size >= 12 && std::memcmp(head, "RIFF", 4) == 0) {
    uint32_t chunk = static_cast<uint32_t>(head[4]) | static_cast<uint32_t>(head[5]) << 8 |
                     static_cast<uint32_t>(head[6]) << 16 | static_cast<uint32_t>(head[7]) << 24;
    // The chunk size leaves out the four-byte tag and the size field itself, hence the 8: size
    // bytes 24 08 00 00 read as 2084 and give 2092.
    return 8 + static_cast<int64_t>(chunk);
  }
  // Walks two elements: a header whose body is skipped, then the segment whose length is wanted.
  // With a header size byte of 0x9F (31), pos goes 4, 5, 36; a four-byte segment id and an
  // eight-byte size take it to 48, so a segment of 1000 bytes declares 1048.
  size_t pos = 0;
  uint64_t id = 0;
  uint64_t length = 0;
  bool unknown = false;
  if (!read_vint(head, size, &pos, true, &id, &unknown) || id != 0x1A45DFA3) return -1;
  if (!read_vint(head, size, &pos, false, &length, &unknown) || unknown) return -1;
  // The segment's id follows the header body, so that body must end within the bytes at hand. The
  // check also keeps the addition to pos from overflowing.
  if (length > size - pos) return -1;
  pos += static_cast<size_t>(length);
  if (!read_vint(head, size, &pos, true, &id, &unknown) || id != 0x18538067) return -1;
  if (!read_vint(head, size, &pos, false, &length, &unknown) || unknown) return -1;
  if (length > static_cast<uint64_t>(INT64_MAX) - pos) return -1;
  return static_cast<int64_t>(pos + length);
}

Colour resolve_colour(AVColorSpace matrix, AVColorRange range, AVPixelFormat format,
                      int height) {
  Colour colour{matrix, range};
  // The RGB tag stands for the identity matrix, which has no luma weights, so it is replaced by
  // the height rule just like a missing tag.
  if (colour.matrix == AVCOL_SPC_UNSPECIFIED || colour.matrix == AVCOL_SPC_RESERVED ||
      colour.matrix == AVCOL_SPC_RGB) {
    colour.matrix = height > 576 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
  }
  // The pixel format wins over the tag: a YUVJ420P frame tagged AVCOL_RANGE_MPEG still comes out
  // as full range.
  if (is_jpeg_format(format) || is_rgb_like(format)) {
    colour.range = AVCOL_RANGE_JPEG;
  } else if (colour.range != AVCOL_RANGE_JPEG) {
    colour.range = AVCOL_RANGE_MPEG;
  }
  return colour;
}

ColourTags track_colour_tags(const AVCodecParameters& track) {
  return ColourTags{track.color_space, track.color_range, track.color_trc,
                    track.color_primaries};
}

Light frame_light(const AVFrame& frame, ColourTags track) {
  // Each tag falls back separately, so a frame's own transfer may be paired with the track's
  // primaries.
  return Light{frame.color_trc != AVCOL_TRC_UNSPECIFIED ? frame.color_trc : track.transfer,
               frame.color_primaries != AVCOL_PRI_UNSPECIFIED ? frame.color_primaries
                                                              : track.primaries};
}

bool is_hdr_transfer(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_SMPTE2084 || transfer == AVCOL_TRC_ARIB_STD_B67;
}

Colour frame_colour(const AVFrame& frame, ColourTags track) {
  AVColorSpace matrix = frame.colorspace != AVCOL_SPC_UNSPECIFIED ? frame.colorspace : track.matrix;
  AVColorRange range =
      frame.color_range != AVCOL_RANGE_UNSPECIFIED ? frame.color_range : track.range;
  return resolve_colour(matrix, range, static_cast<AVPixelFormat>(frame.format), frame.height);
}

int sws_matrix(AVColorSpace matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      return SWS_CS_ITU601;
  }
}

int normalise_rotation(double degrees) {
  if (!std::isfinite(degrees)) return 0;
  // fmod keeps the quotient within -4 to 4, so the cast to int cannot overflow. For example, 359
  // rounds to 4 quarters and wraps to 0, while -90 gives -1, becomes 3 below and returns 270.
  double quarters = std::round(std::fmod(degrees, 360.0) / 90.0);
  int turn = static_cast<int>(quarters) % 4;
  if (turn < 0) turn += 4;
  return turn * 90;
}

OpenStatus open_media_file(const char* path, Probe probe, FormatContextPtr* format) {
  format->reset();
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return OpenStatus::kUnreadable;
  std::string url = std::string("file:") + path;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  // On failure this frees the context itself, so raw needs no closing. It leaves unused entries in
  // options, which is why the dictionary is freed whatever the result.
  int result = avformat_open_input(&raw, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (result < 0) return result == AVERROR(ENOMEM) ? OpenStatus::kNoMemory : OpenStatus::kUnreadable;
  FormatContextPtr opened(raw);
  // Probe::kHeader skips this call. Any failure of it, even for lack of memory, is reported as
  // kUnreadable, and opened closes the context.
  if (probe == Probe::kStreams && avformat_find_stream_info(raw, nullptr) < 0) {
    return OpenStatus::kUnreadable;
  }
  *format = std::move(opened);
  return OpenStatus::kOk;
}

namespace {

// declared_file_size of the file's head, read through `io`; its read
// position is put back. -1 when it cannot be read.
int64_t read_declared_size(AVIOContext* io) {
  const int64_t position = avio_tell(io);
  if (position < 0 || avio_seek(io, 0, SEEK_SET) < 0) return -1;
  uint8_t head[512];
  // A file shorter than the buffer gives a smaller count, which becomes the parser's bound.
  const int got = avio_read(io, head, sizeof head);
  const int64_t declared = got > 0 ? declared_file_size(head, static_cast<size_t>(got)) : -1;
  avio_seek(io, position, SEEK_SET);
  return declared;
}

}  // namespace

bool file_cut_short(const AVFormatContext& format, AVStream* stream) {
  AVIOContext* io = format.pb;
  if (io == nullptr || (io->seekable & AVIO_SEEKABLE_NORMAL) == 0) return false;
  int64_t size = avio_size(io);
  if (size <= 0) return false;
  if (read_declared_size(io) > size) return true;
  int count = avformat_index_get_entries_count(stream);
  // Starts at the end, where the highest offsets usually are, but checks every entry before
  // calling the index whole. In a 1000-byte file, an entry at 900 of 100 bytes fits and one of 101
  // does not.
  for (int i = count - 1; i >= 0; --i) {
    const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
    if (entry != nullptr && entry->pos >= 0 && entry->pos + entry->size > size) return true;
  }
  return false;
}

bool input_stopped_early(const AVFormatContext& format, AVStream* stream, int read_result) {
  // The end of input alone proves little, since a demuxer may report it after an I/O error. The
  // file itself is examined last, only when the first two tests find nothing.
  return read_result != AVERROR_EOF || (format.pb != nullptr && format.pb->error != 0) ||
         file_cut_short(format, stream);
}

AVStream* pick_video_track(AVFormatContext* format) {
  AVStream* picked = nullptr;
  // The loop goes on after the pick because later tracks must still be marked for discarding.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* stream = format->streams[i];
    // Cover art is a still picture, not a track.
    if (picked == nullptr && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      picked = stream;
      stream->discard = AVDISCARD_DEFAULT;
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
  return picked;
}

// Negating FFmpeg's angle makes it clockwise: a reading of 90 becomes -90 and is returned as 270.
// A singular matrix yields NaN, which normalise_rotation turns into 0.
int display_rotation(const AVStream& stream) {
  const uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  // av_display_rotation_get gives the counter-clockwise angle.
  return normalise_rotation(-av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix)));
}

OpenStatus open_decoder(const AVStream& stream, int thread_count, int thread_type,
                        CodecContextPtr* decoder, HugeFramePool* pictures) {
  decoder->reset();
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr) return OpenStatus::kNoDecoder;
  CodecContextPtr opened(avcodec_alloc_context3(codec));
  if (!opened || avcodec_parameters_to_context(opened.get(), stream.codecpar) < 0) {
    return OpenStatus::kNoMemory;
  }
  // These settings and the picture pool must be in place before avcodec_open2, which sets up the
  // decoder and its threads from them.
  opened->pkt_timebase = stream.time_base;
  opened->thread_count = thread_count;
  opened->thread_type = thread_type;
  if (pictures != nullptr) pictures->attach(opened.get());
  if (avcodec_open2(opened.get(), codec, nullptr) < 0) return OpenStatus::kNoDecoder;
  *decoder = std::move(opened);
  return OpenStatus::kOk;
}

namespace {

struct ParserCloser {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};

// The size of the picture in `packet`, a whole frame of `stream`: from the
// codec's parser where it reads the size from the headers (H.264, HEVC,
// MPEG-2: no decoding), else by decoding it alone on one thread. False when
// neither gives one.
bool packet_picture_size(const AVStream& stream, const AVPacket& packet, int* width,
                         int* height) {
  CodecContextPtr context;
  if (open_decoder(stream, 1, 0, &context) != OpenStatus::kOk) return false;
  std::unique_ptr<AVCodecParserContext, ParserCloser> parser(
      av_parser_init(stream.codecpar->codec_id));
  if (parser) {
    // The demuxer has already delivered a whole frame, so the parser need not look for its
    // boundaries across packets.
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser.get(), context.get(), &out, &out_size, packet.data, packet.size,
                     packet.pts, packet.dts, packet.pos);
    if (parser->width > 0 && parser->height > 0) {
      *width = parser->width;
      *height = parser->height;
      return true;
    }
  }
  // Draining at once makes the decoder hand out the picture without
  // waiting for the ones after it.
  FramePtr frame = make_frame();
  if (!frame || avcodec_send_packet(context.get(), &packet) < 0 ||
      avcodec_send_packet(context.get(), nullptr) < 0 ||
      avcodec_receive_frame(context.get(), frame.get()) != 0) {
    return false;
  }
  *width = frame->width;
  *height = frame->height;
  return true;
}

}  // namespace

bool adopt_picture_size(AVFormatContext* format, AVStream* stream) {
  // MXF descriptors hold the stored size.
  if (format->iformat == nullptr || std::strcmp(format->iformat->name, "mxf") != 0) return false;
  PacketPtr packet = make_packet();
  if (!packet) return false;
  // Other tracks are normally discarded by the demuxer; a few of their
  // packets may still come first.
  constexpr int kMaxPackets = 64;
  bool found = false;
  for (int i = 0; i < kMaxPackets && !found; ++i) {
    if (av_read_frame(format, packet.get()) < 0) return false;
    found = packet->stream_index == stream->index;
    // Only packets of other tracks are released here; the matching one keeps its data for
    // packet_picture_size.
    if (!found) av_packet_unref(packet.get());
  }
  int width = 0;
  int height = 0;
  if (!found || !packet_picture_size(*stream, *packet, &width, &height)) return false;
  AVCodecParameters* track = stream->codecpar;
  constexpr int kMacroblock = 16;
  // A stored 1920x1088 with a 1920x1080 picture differs by 0 and 8 and is adopted. A 1072-line
  // picture differs by 16 and is refused, as are a larger picture and one of equal size.
  const bool cropped = width > 0 && height > 0 && width <= track->width &&
                       height <= track->height && track->width - width < kMacroblock &&
                       track->height - height < kMacroblock &&
                       (width != track->width || height != track->height);
  if (!cropped) return false;
  track->width = width;
  track->height = height;
  return true;
}

OpenStatus VideoInput::open(const char* path, std::unique_ptr<VideoInput>* input) {
  input->reset();
  FormatContextPtr format;
  OpenStatus status = open_media_file(path, Probe::kStreams, &format);
  if (status != OpenStatus::kOk) return status;
  std::unique_ptr<VideoInput> opened(new (std::nothrow) VideoInput());
  if (!opened) return OpenStatus::kNoMemory;
  opened->format_ = std::move(format);
  // stream_ points into the context that format_ owns, so it stays valid for as long as the input
  // does.
  opened->stream_ = pick_video_track(opened->format_.get());
  AVStream* stream = opened->stream_;
  if (stream == nullptr) return OpenStatus::kNoVideo;

  // 0 threads: FFmpeg's choice, as the ffmpeg program's: cores + 1 frame threads.
  status = open_decoder(*stream, 0, FF_THREAD_FRAME | FF_THREAD_SLICE, &opened->decoder_);
  if (status != OpenStatus::kOk) return status;
  opened->packet_ = make_packet();
  if (!opened->packet_) return OpenStatus::kNoMemory;

  *input = std::move(opened);
  return OpenStatus::kOk;
}

VideoInput::~VideoInput() = default;

bool frame_is_sound(const AVFrame& frame) {
  return frame.decode_error_flags == 0 && (frame.flags & AV_FRAME_FLAG_CORRUPT) == 0;
}

// Releasing the frame here means that the caller never gets a picture together with kEnd or
// kFailed.
DecodeStatus VideoInput::finish(DecodeStatus status, AVFrame* frame) {
  av_frame_unref(frame);
  done_ = true;
  final_ = status;
  return status;
}

DecodeStatus VideoInput::next_frame(AVFrame* frame) {
  if (done_) {
    av_frame_unref(frame);
    return final_;
  }
  AVCodecContext* decoder = decoder_.get();
  AVPacket* packet = packet_.get();
  for (;;) {
    int result = avcodec_receive_frame(decoder, frame);
    if (result == 0) {
      return frame_is_sound(*frame) ? DecodeStatus::kFrame : finish(DecodeStatus::kFailed, frame);
    }
    if (result == AVERROR_EOF) {
      // The decoder reports the end only once drained, so input_complete_ decides here whether the
      // whole track was seen.
      return finish(input_complete_ ? DecodeStatus::kEnd : DecodeStatus::kFailed, frame);
    }
    // EAGAIN asks for more input. Once draining there is none left to give, so it counts as a
    // failure instead of reading again.
    if (result != AVERROR(EAGAIN) || draining_) return finish(DecodeStatus::kFailed, frame);

    result = av_read_frame(format_.get(), packet);
    if (result < 0) {
      // Whatever stopped the input, the pictures already in the decoder
      // precede it and are still delivered; the final status tells the rest.
      if (input_stopped_early(*format_, stream_, result)) input_complete_ = false;
      draining_ = true;
      if (avcodec_send_packet(decoder, nullptr) < 0) return finish(DecodeStatus::kFailed, frame);
      continue;
    }
    if (packet->stream_index != stream_->index) {
      // Discarding is a request to the demuxer, so packets of other tracks are still filtered out
      // here.
      av_packet_unref(packet);
      continue;
    }
    result = avcodec_send_packet(decoder, packet);
    // The decoder keeps its own reference to what it accepted, so the packet is released whether
    // or not it was taken.
    av_packet_unref(packet);
    // With input_complete_ cleared, the end reached after draining is reported as kFailed, not
    // kEnd.
    if (result < 0) {
      // A packet the decoder refuses: deliver what it holds, then fail.
      input_complete_ = false;
      draining_ = true;
      if (avcodec_send_packet(decoder, nullptr) < 0) return finish(DecodeStatus::kFailed, frame);
    }
  }
}

}  // namespace sysmedia
