// The huge-page picture pool against FFmpeg's own buffers: the same pictures
// from every kind of clip, with slice and with frame threads, and pictures
// that outlive their decoder and its pool.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysmedia/huge_frames.h"
#include "sysmedia/media.h"
#include "sysmedia/test/fixtures.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace sysmedia {
namespace {

// Every decoded picture of `path`, each plane's visible bytes concatenated.
// With `pool`, the decoder takes its buffers from it; `kept` (if given)
// receives a reference to the first picture.
std::vector<std::string> decode_all(const std::string& path, int thread_type,
                                    HugeFramePool* pool, FramePtr* kept = nullptr) {
  quiet_ffmpeg_log();
  std::vector<std::string> pictures;
  FormatContextPtr format;
  if (open_media_file(path.c_str(), Probe::kStreams, &format) != OpenStatus::kOk) return {};
  AVStream* stream = pick_video_track(format.get());
  CodecContextPtr decoder;
  if (stream == nullptr ||
      open_decoder(*stream, 4, thread_type, &decoder, pool) != OpenStatus::kOk) {
    return {};
  }
  PacketPtr packet = make_packet();
  FramePtr frame = make_frame();
  auto take = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      const AVPixFmtDescriptor* desc =
          av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
      std::string bytes;
      for (int plane = 0; plane < 4 && frame->data[plane] != nullptr; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int rows = chroma ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
        // Palette pictures carry their palette as a second "plane".
        const int row_bytes = (desc->flags & AV_PIX_FMT_FLAG_PAL) && plane == 1
                                  ? 1024
                                  : std::abs(frame->linesize[plane]);
        const int count = (desc->flags & AV_PIX_FMT_FLAG_PAL) && plane == 1 ? 1 : rows;
        const int visible = av_image_get_linesize(static_cast<AVPixelFormat>(frame->format),
                                                  frame->width, plane);
        for (int y = 0; y < count; ++y) {
          const uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
          bytes.append(reinterpret_cast<const char*>(row),
                       static_cast<size_t>(count == 1 ? row_bytes : visible));
        }
      }
      pictures.push_back(std::move(bytes));
      if (kept != nullptr && !*kept) *kept = FramePtr(av_frame_clone(frame.get()));
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream->index) avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    take();
  }
  avcodec_send_packet(decoder.get(), nullptr);
  take();
  return pictures;
}

class HugeFrames : public ::testing::TestWithParam<sysmedia_test::Recipe> {};

TEST_P(HugeFrames, SamePicturesAsFfmpegsOwnBuffers) {
  const std::string path = sysmedia_test::make_clip(GetParam());
  ASSERT_FALSE(path.empty());
  for (int thread_type : {FF_THREAD_SLICE, FF_THREAD_FRAME}) {
    const std::vector<std::string> expected = decode_all(path, thread_type, nullptr);
    ASSERT_FALSE(expected.empty());
    HugeFramePool pool;
    const std::vector<std::string> got = decode_all(path, thread_type, &pool);
    ASSERT_EQ(got.size(), expected.size()) << "thread type " << thread_type;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i] == expected[i]) << "picture " << i << ", thread type " << thread_type;
    }
    // dav1d (AV1) allocates its own pictures; every other decoder here uses the pool.
    if (std::string(GetParam().name) != "av1") {
      EXPECT_GT(pool.buffers_mapped(), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, HugeFrames, ::testing::ValuesIn(sysmedia_test::video_recipes()));

TEST(HugeFramePool, PicturesOutliveTheirDecoderAndPool) {
  const std::string path = sysmedia_test::make_clip(sysmedia_test::hevc_mkv());
  ASSERT_FALSE(path.empty());
  FramePtr kept;
  std::vector<std::string> pictures;
  {
    HugeFramePool pool;
    pictures = decode_all(path, FF_THREAD_SLICE, &pool, &kept);
    EXPECT_GT(pool.buffers_mapped(), 0u) << "the decoder did not use the pool";
  }
  ASSERT_TRUE(kept);
  ASSERT_FALSE(pictures.empty());
  // Still mapped and unchanged: the first row of the first picture.
  const int row = av_image_get_linesize(static_cast<AVPixelFormat>(kept->format), kept->width, 0);
  EXPECT_EQ(std::memcmp(kept->data[0], pictures[0].data(), static_cast<size_t>(row)), 0);
}

}  // namespace
}  // namespace sysmedia
