// tavro-framegrab: samples RGB frames of a clip at a given rate, or prints
// the aspect-keeping frame size for a maximum width.
//
//   tavro-framegrab --size <file> <maxw>
//   tavro-framegrab <file> <w> <h> <fps> [maxpics [exact]]
//
// Exit status: 0 done; 2 usage; 3 no video track, unknown duration or the
// clip cannot be read; 4 some sample could not be produced or written.
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/stdio.h"
#include "sysmedia/framegrab_args.h"
#include "sysmedia/media.h"
#include "sysmedia/output.h"
#include "sysmedia/sampler.h"
#include "sysmedia/sampler_source.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr int kUnusableStatus = 3;
constexpr int kIncompleteStatus = 4;

int usage() {
  sysmedia::write_all(STDERR_FILENO, reinterpret_cast<const uint8_t*>(sysmedia::kFramegrabUsage),
                      std::strlen(sysmedia::kFramegrabUsage));
  return kUsageStatus;
}

int run_size(const sysmedia::FramegrabArgs& args) {
  std::unique_ptr<sysmedia::SampleSource> source;
  if (sysmedia::SampleSource::open(args.file, &source) != sysmedia::OpenStatus::kOk) {
    return kUnusableStatus;
  }
  // The header may give a stored size taller than the picture shown.
  sysmedia::adopt_picture_size(source->format(), source->stream());
  double width = 0;
  double height = 0;
  source->display_size(&width, &height);
  if (!(width > 0) || !(height > 0)) return kUnusableStatus;
  sysmedia::FrameSize size = sysmedia::size_for_max_width(width, height, args.max_width);
  std::printf("%" PRId64 " %" PRId64 "\n", size.width, size.height);
  return 0;
}

int run_sampling(const sysmedia::FramegrabArgs& args) {
  std::unique_ptr<sysmedia::SampleSource> source;
  if (sysmedia::SampleSource::open(args.file, &source) != sysmedia::OpenStatus::kOk) {
    return kUnusableStatus;
  }
  double seconds = source->duration_seconds();
  if (!(seconds > 0)) return kUnusableStatus;
  int64_t count = 0;
  if (!sysmedia::sample_count(args.fps, seconds, args.max_pics, &count)) return usage();

  sysmedia::SampleRequest request{args.file, static_cast<int>(args.width),
                                  static_cast<int>(args.height), args.fps, count, args.exact};
  sysmedia::SampleOutcome outcome = sysmedia::run_samples(
      request, source.get(), [](const uint8_t* data, size_t size) {
        return sysmedia::write_all(STDOUT_FILENO, data, size);
      });
  if (outcome.failed || outcome.write_failed || outcome.written < count) {
    return kIncompleteStatus;
  }
  return 0;
}

int real_main(int argc, const char* const* argv) {
  // A reader that goes away must end the run with a status, not a signal.
  signal(SIGPIPE, SIG_IGN);
  sysmedia::quiet_ffmpeg_log();
  sysmedia::FramegrabArgs args = sysmedia::parse_framegrab_args(argc, argv);
  switch (args.mode) {
    case sysmedia::FramegrabMode::kSize:
      return run_size(args);
    case sysmedia::FramegrabMode::kSample:
      return run_sampling(args);
    case sysmedia::FramegrabMode::kUsage:
      break;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  tavro::ensure_std_streams();
  return real_main(argc, argv);
}
