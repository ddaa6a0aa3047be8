// The media layer of the system-media frame tools: a small C++ face over
// FFmpeg (libavformat, libavcodec, libswscale) that opens a clip, picks its
// first video track and decodes it, frame by frame, in presentation order.
//
// Contract
// - No exceptions; every call reports through its return value. A failed
//   allocation is reported like any other failure.
// - Ownership: the RAII aliases below free what they hold on every path.
//   A VideoInput owns its format context, its decoder and its packet.
// - Threads: a VideoInput is used by one thread at a time. The decoder runs
//   FFmpeg's own worker threads (frame and slice threading); those call back
//   into our code only for picture buffers, when a HugeFramePool is given
//   (it takes its own lock).
// - Logging: the layer never prints. The tools silence FFmpeg's logger
//   (quiet_ffmpeg_log) because their only diagnostics are their usage lines.
#ifndef TAVRO_SYSMEDIA_MEDIA_H_
#define TAVRO_SYSMEDIA_MEDIA_H_

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace sysmedia {

class HugeFramePool;

struct FormatContextCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsFreer {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextCloser>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwsContextPtr = std::unique_ptr<SwsContext, SwsFreer>;

// Returns a new empty frame or packet, or null when memory runs out.
FramePtr make_frame();
PacketPtr make_packet();

// Sets FFmpeg's log level to quiet, so that nothing reaches standard error.
void quiet_ffmpeg_log();

// Why a clip could not be opened for decoding.
enum class OpenStatus {
  kOk,
  kUnreadable,  // missing, unreadable or not a media file FFmpeg recognises
  kNoVideo,     // a media file without a video track
  kNoDecoder,   // a video track whose codec this FFmpeg cannot decode
  kNoMemory,
};

// A colour matrix and range with the defaults already applied, never
// "unspecified". Untagged pictures up to 576 lines (SD) count as BT.601,
// taller ones (HD and up) as BT.709; for RGB pictures the matrix is the one
// that turns them into luma, chosen the same way. Untagged YUV counts as
// video range; the JPEG ("J") pixel formats, RGB and palette as full range.
struct Colour {
  AVColorSpace matrix;  // AVCOL_SPC_BT709, AVCOL_SPC_SMPTE170M, AVCOL_SPC_BT2020_NCL, ...
  AVColorRange range;   // AVCOL_RANGE_MPEG (16-235) or AVCOL_RANGE_JPEG (0-255)
};

// Applies the defaults above to tagged values that may be unspecified.
Colour resolve_colour(AVColorSpace matrix, AVColorRange range,
                      AVPixelFormat format, int height);

// A track's colour tags as its container or codec header gives them, either
// possibly unspecified: a copy, as the demuxer may touch the track's
// parameters while it reads.
struct ColourTags {
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
};
ColourTags track_colour_tags(const AVCodecParameters& track);

// The colour of one decoded frame: its own tags, else the track's, with the
// defaults applied.
Colour frame_colour(const AVFrame& frame, ColourTags track);

// The transfer and primaries of one decoded frame: its own tags, else the
// track's; either may stay unspecified.
struct Light {
  AVColorTransferCharacteristic transfer;
  AVColorPrimaries primaries;
};
Light frame_light(const AVFrame& frame, ColourTags track);

// True for the high-dynamic-range transfers: PQ (SMPTE ST 2084) and HLG
// (ARIB STD-B67), as phones record.
bool is_hdr_transfer(AVColorTransferCharacteristic transfer);

// The libswscale coefficient table (SWS_CS_*) for a matrix; BT.601 for those
// libswscale does not know.
int sws_matrix(AVColorSpace matrix);

// Rounds a rotation in degrees (any sign, any size) to the nearest quarter
// turn and returns it as 0, 90, 180 or 270.
int normalise_rotation(double degrees);

// The size in bytes that a file's own header says the file has, from its
// first `size` bytes: a Matroska/WebM segment with a known size, or a RIFF
// (AVI) chunk. -1 when the header says nothing (other formats, an unknown
// segment size, too few bytes). Every read is bounds-checked.
int64_t declared_file_size(const uint8_t* head, size_t size);

// How much of a clip open_media_file reads before it returns.
enum class Probe {
  kHeader,   // the container's header only: cheap, but some tracks may lack
             // their size or codec until avformat_find_stream_info runs
  kStreams,  // also avformat_find_stream_info, which reads ahead and may
             // decode a few pictures to learn every track's parameters
};

// Opens `path` for demuxing as a file and nothing else: only a regular file
// (a FIFO or a device could block or never end), named with FFmpeg's "file:"
// prefix under a protocol whitelist of "file" alone, so that a name such as
// "http://..." or "pipe:1" cannot open anything but the file of that name.
// Returns kOk, kUnreadable or kNoMemory; on kOk `*format` holds the context,
// otherwise it is left empty.
OpenStatus open_media_file(const char* path, Probe probe, FormatContextPtr* format);

// True when the file under `format` was cut short: an entry of `stream`'s
// index ends beyond the file's end, or the size its own header declares
// (declared_file_size, read through the format's I/O context, whose read
// position is put back) is larger than the file. False when the input is
// not a seekable file, whose size is unknown.
bool file_cut_short(const AVFormatContext& format, AVStream* stream);

// Whether reading `stream` stopped before the end of the clip, given what
// the read that ended it returned: an error other than the end of the
// input, an I/O error, or a file cut short.
bool input_stopped_early(const AVFormatContext& format, AVStream* stream, int read_result);

// The clip's first video track, chosen for reading: every other track
// (cover art, a still picture, counts as another) is set to be discarded by
// the demuxer. Null when there is none.
AVStream* pick_video_track(AVFormatContext* format);

// Clockwise rotation, 0, 90, 180 or 270 degrees, that turns a stored picture
// of `stream` upright, from its display matrix; 0 when it has none.
int display_rotation(const AVStream& stream);

// Opens a decoder for `stream` with `thread_count` threads (0: FFmpeg's
// choice) of the given FF_THREAD_* kinds. Returns kOk, kNoDecoder (unknown
// codec, or the decoder refuses the track) or kNoMemory; on kOk `*decoder`
// holds it, otherwise it is left empty. With `pictures`, the decoder takes
// its picture buffers from that pool, which must outlive it.
OpenStatus open_decoder(const AVStream& stream, int thread_count, int thread_type,
                        CodecContextPtr* decoder, HugeFramePool* pictures = nullptr);

// Some containers (MXF) give a track's stored size: whole macroblocks, 1088
// lines for a 1080-line picture. The picture shown is the size the decoder
// puts out. For such a container, reads the size of the track's first
// picture (its first packet, from the read position on, which moves: from
// the codec's headers where its parser reads them, else decoded alone on
// one thread) and, when it is the stored picture cropped by less than a
// macroblock row or column, takes it as the track's size. Other containers,
// and a first picture whose size cannot be read, leave the track as it is.
// Returns whether it changed.
bool adopt_picture_size(AVFormatContext* format, AVStream* stream);

// False for a picture the decoder concealed or flagged corrupt: it is not
// the clip's picture, the stream is damaged.
bool frame_is_sound(const AVFrame& frame);

// The result of asking for the next frame.
enum class DecodeStatus {
  kFrame,   // a picture was delivered
  kEnd,     // the whole track was read and decoded
  kFailed,  // reading or decoding stopped early: an I/O error, a damaged
            // packet, a truncated file, a picture flagged corrupt
};

// The first video track of a clip, opened for decoding.
class VideoInput {
 public:
  // Opens `path` with open_media_file (Probe::kStreams: enough is read to
  // know the tracks), picks the first video track and opens a decoder for it
  // with frame and slice threading on all cores. Other tracks are never read.
  // On kOk `*input` holds the input; otherwise it is left empty.
  static OpenStatus open(const char* path, std::unique_ptr<VideoInput>* input);

  VideoInput(const VideoInput&) = delete;
  VideoInput& operator=(const VideoInput&) = delete;
  ~VideoInput();

  // Decodes the next picture into `frame` (its previous contents are
  // released). Pictures come in presentation order, that is the decoder's
  // output order with any reordering done by the decoder. `frame` stays
  // valid until the next call; the caller must not keep references into it
  // beyond that unless it takes its own (av_frame_ref).
  // Once kEnd or kFailed is returned, every later call returns the same.
  DecodeStatus next_frame(AVFrame* frame);

  AVStream* stream() const { return stream_; }

 private:
  VideoInput() = default;
  DecodeStatus finish(DecodeStatus status, AVFrame* frame);

  FormatContextPtr format_;
  CodecContextPtr decoder_;
  PacketPtr packet_;
  AVStream* stream_ = nullptr;
  bool draining_ = false;       // the end of input has been sent to the decoder
  bool input_complete_ = true;  // false once reading met an error or a cut
  bool done_ = false;
  DecodeStatus final_ = DecodeStatus::kEnd;
};

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_MEDIA_H_
