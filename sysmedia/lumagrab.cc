#include "sysmedia/lumagrab.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "sysmedia/lumagrab_luma.h"
#include "sysmedia/media.h"
#include "sysmedia/strict_int.h"

namespace sysmedia {
namespace {

// Writes all of `size` bytes; a pipe may take them in parts. False when the
// reader has gone or the descriptor fails.
bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

int usage(int err_fd) {
  write_all(err_fd, reinterpret_cast<const uint8_t*>(kLumagrabUsageLine),
            sizeof(kLumagrabUsageLine) - 1);
  return kLumagrabUsage;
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
  if (VideoInput::open(args.file, &input) != OpenStatus::kOk) return kLumagrabNoVideo;

  LumaRenderer renderer;
  const size_t frame_size = static_cast<size_t>(args.width) * static_cast<size_t>(args.height);
  std::unique_ptr<uint8_t[]> dst(new (std::nothrow) uint8_t[frame_size]());
  if (!dst || !renderer.init(args.width, args.height)) return usage(err_fd);
  FramePtr frame = make_frame();
  if (!frame) return kLumagrabNoVideo;

  const AVCodecParameters& track = *input->stream()->codecpar;
  for (;;) {
    switch (input->next_frame(frame.get())) {
      case DecodeStatus::kEnd:
        return kLumagrabOk;
      case DecodeStatus::kFailed:
        return kLumagrabIncomplete;
      case DecodeStatus::kFrame:
        break;
    }
    // A picture we cannot turn into luma leaves the stream incomplete rather
    // than filling it with a frame that means nothing.
    if (!renderer.render(*frame, track, dst.get())) return kLumagrabIncomplete;
    if (!write_all(out_fd, dst.get(), frame_size)) return kLumagrabIncomplete;
  }
}

}  // namespace sysmedia
