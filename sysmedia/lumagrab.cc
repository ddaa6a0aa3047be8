#include "sysmedia/lumagrab.h"

#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "sysmedia/lumagrab_luma.h"
#include "sysmedia/lumagrab_ring.h"
#include "sysmedia/media.h"
#include "sysmedia/output.h"
#include "sysmedia/strict_int.h"

namespace sysmedia {
namespace {

int usage(int err_fd) {
  write_all(err_fd, reinterpret_cast<const uint8_t*>(kLumagrabUsageLine),
            sizeof(kLumagrabUsageLine) - 1);
  return kLumagrabUsage;
}

// Decoded pictures held outside the decoder: one being rendered while the
// next is decoded. Each is a whole decoded picture (12 MB at 2160p), so the
// count stays as small as the overlap allows.
constexpr int kRingSlots = 2;

// The per-frame work: one picture rendered into the output buffer, which is
// then written with one call. Used by one thread.
class FrameOutput {
 public:
  explicit FrameOutput(int out_fd) : out_fd_(out_fd) {}

  // Allocates the buffers for w x h frames and keeps the track's colour
  // tags; false when memory runs out.
  bool init(const AVCodecParameters& track, int width, int height) {
    size_ = static_cast<size_t>(width) * static_cast<size_t>(height);
    frame_.reset(new (std::nothrow) uint8_t[size_]());
    track_ = track_colour_tags(track);
    return frame_ && renderer_.init(width, height);
  }

  // A picture we cannot turn into luma leaves the stream incomplete rather
  // than filling it with a frame that means nothing.
  bool render(const AVFrame& picture) {
    return renderer_.render(picture, track_, frame_.get());
  }

  // False when the reader has gone or the descriptor fails.
  bool write() const { return write_all(out_fd_, frame_.get(), size_); }

 private:
  const int out_fd_;
  ColourTags track_;
  LumaRenderer renderer_;
  std::unique_ptr<uint8_t[]> frame_;
  size_t size_ = 0;
};

// The decoding side: decodes into the ring's free slots until the track
// ends, decoding fails or the writer stops, then closes the ring. Returns
// how decoding ended (kFailed when the writer stopped it).
DecodeStatus decode_frames(VideoInput* input, FrameRing* ring) {
  for (;;) {
    AVFrame* slot = ring->claim_free();
    const DecodeStatus status = slot != nullptr ? input->next_frame(slot) : DecodeStatus::kFailed;
    if (status != DecodeStatus::kFrame) {
      ring->close();
      return status;
    }
    ring->publish();
  }
}

// The writing side: renders and writes every frame of the ring in order.
// The picture goes back to the decoder before the write, which may wait for
// a slow reader. On a failure it stops the ring and returns false.
bool write_frames(FrameRing* ring, FrameOutput* output) {
  while (AVFrame* picture = ring->take()) {
    const bool rendered = output->render(*picture);
    ring->release();
    if (!rendered || !output->write()) {
      ring->stop();
      return false;
    }
  }
  return true;
}

// Both sides on the calling thread.
DecodeStatus decode_and_write(VideoInput* input, FrameOutput* output) {
  FramePtr picture = make_frame();
  if (!picture) return DecodeStatus::kFailed;
  for (;;) {
    const DecodeStatus status = input->next_frame(picture.get());
    if (status != DecodeStatus::kFrame) return status;
    if (!output->render(*picture) || !output->write()) return DecodeStatus::kFailed;
  }
}

// The exit status: 0 only when the whole track was decoded and written.
int finish(DecodeStatus decoded, bool written) {
  return decoded == DecodeStatus::kEnd && written ? kLumagrabOk : kLumagrabIncomplete;
}

}  // namespace

bool parse_lumagrab_args(int argc, const char* const* argv, LumagrabArgs* args) {
  if (argc != 4) return false;
  int64_t width = 0;
  int64_t height = 0;
  if (!parse_strict_int(argv[2], &width) || !parse_strict_int(argv[3], &height)) return false;
  if (width < 1 || height < 1 || width > kMaxLumaSide || height > kMaxLumaSide) return false;
  args->file = argv[1];
  args->width = static_cast<int>(width);
  args->height = static_cast<int>(height);
  return true;
}

int lumagrab_run(int argc, const char* const* argv, int out_fd, int err_fd) {
  LumagrabArgs args;
  if (!parse_lumagrab_args(argc, argv, &args)) return usage(err_fd);

  std::unique_ptr<VideoInput> input;
  if (VideoInput::open(args.file, &input) != OpenStatus::kOk) return kLumagrabUnusable;

  FrameOutput output(out_fd);
  // Buffers that cannot be had make the clip unusable here: the arguments
  // were fine.
  if (!output.init(*input->stream()->codecpar, args.width, args.height)) {
    return kLumagrabUnusable;
  }
  FrameRing ring;
  if (!ring.init(kRingSlots)) return kLumagrabUnusable;

  // The frames are rendered and written on a thread of their own, so the
  // decoder is fed while the previous frame is scaled and written.
  bool written = false;
  std::thread writer;
  try {
    writer = std::thread([&ring, &output, &written] { written = write_frames(&ring, &output); });
  } catch (...) {
    // No thread to be had: the same work, one frame at a time.
    return finish(decode_and_write(input.get(), &output), true);
  }
  const DecodeStatus decoded = decode_frames(input.get(), &ring);
  writer.join();
  return finish(decoded, written);
}

}  // namespace sysmedia
