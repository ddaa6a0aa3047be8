// Fuzz target: arbitrary bytes as a clip, through everything tavro-framegrab
// does with one: the size mode's display size, the duration, the key frame
// index, and a few samples in both modes at a tiny size. The first byte picks
// the sampling rate, so the plans vary too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "sysmedia/framegrab_args.h"
#include "sysmedia/media.h"
#include "sysmedia/output.h"
#include "sysmedia/sampler.h"
#include "sysmedia/sampler_source.h"

namespace {

void sample(const std::string& path, double fps, bool exact) {
  std::unique_ptr<sysmedia::SampleSource> source;
  if (sysmedia::SampleSource::open(path.c_str(), &source) != sysmedia::OpenStatus::kOk) return;
  double width = 0;
  double height = 0;
  source->display_size(&width, &height);
  if (width > 0 && height > 0) sysmedia::size_for_max_width(width, height, 640);
  double seconds = source->duration_seconds();
  int64_t count = 0;
  if (!(seconds > 0) || !sysmedia::sample_count(fps, seconds, 4, &count)) return;
  sysmedia::SampleRequest request{path.c_str(), 8, 6, fps, count, exact};
  sysmedia::run_samples(request, source.get(), [](const uint8_t*, size_t) { return true; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (sysmedia::quiet_ffmpeg_log(), true);
  (void)quiet;
  if (size < 1) return 0;
  const double fps = 0.25 * (1 + data[0] % 16);
  int fd = memfd_create("framegrab-fuzz", 0);
  if (fd < 0) return 0;
  if (!sysmedia::write_all(fd, data + 1, size - 1)) {
    close(fd);
    return 0;
  }
  // The sampler reopens the clip by name in its workers.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  sample(path, fps, false);
  sample(path, fps, true);
  close(fd);
  return 0;
}
