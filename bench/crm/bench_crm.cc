// Benchmark of tavro-crm's frame run on a 4096x2160 clip.
//
// For 320x180 gray and 1920x1080 rgb it measures, in the same run:
//   * the stand-in SDK's own single-thread decode rate (CrmGetImage alone, frames and
//     header packs prepared beforehand) at the scale tavro-crm chooses;
//   * tavro-crm's frame rate with TAVRO_CRM_THREADS 1, 2, 4 and 8, output read and
//     dropped by this program;
// and prints fps / (min(workers, cores) x single-thread rate) (goal >= 0.9), the
// SDK's own rate on as many threads as workers (what the machine allows for the
// decoding alone, so the rest of the gap is the tool's), the time to the first record
// and the rate of the records after it, the processor time per frame of the tool, of
// this program's reading and of the SDK alone with the ratio that bounds any tool doing
// that work once the cores are full, and the run's peak resident memory against its budget: 54 MiB per Reader (one per worker and
// one for the main thread), the look-ahead window of 16 records, each worker's decode
// and scale buffers, and 32 MiB for the program itself.
//
//   bench_crm [frames [gray|rgb|both [program]]]
//   (default 200 frames, both commands, this build's tavro-crm; another program, such
//   as an older build, is compared against the same SDK figures)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CrmSdk.h"
#include "clip.h"
#include "crm/frames.h"
#include "crm/reader.h"
#include "crm/sdk_session.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/testsupport/tool_run.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 4096;
constexpr int kHeight = 2160;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of this process so far, all threads, in seconds.
double cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

struct Rate {
  double fps = 0;
  double cpu_ms_per_frame = 0;
};

// The SDK's own decode rate, in frames per second, at `scale` with `threads`
// threads, each with its own process reference, splitting the clip's frames
// between them (frames and header packs prepared beforehand). One thread gives
// the ideal's unit; more show what the machine itself allows when several
// cores decode at once (shared caches, memory bandwidth, clock).
Rate sdk_decode_rate(const std::string& clip, uint32_t scale, unsigned threads) {
  crm::Session session;
  if (session.open(clip.c_str()) != 0) return {};
  crm::Reader& reader = session.reader;
  struct Frame {
    std::vector<uint8_t> sample;
    std::vector<uint8_t> pack;
  };
  std::vector<Frame> frames(reader.frame_count);
  for (uint64_t f = 0; f < reader.frame_count; ++f) {
    const uint64_t n = crm_movie_read_compressed_frame(reader.movie, f, reader.compressed.get(),
                                                       crm::kFrameBufferSize);
    reader.header(f);
    frames[f].sample.assign(reader.compressed.get(), reader.compressed.get() + n);
    frames[f].pack.assign(reader.header_pack.get(),
                          reader.header_pack.get() + reader.header_pack_size);
  }
  uint32_t develop[20];
  crm::fill_develop_param(develop, reader.format_id, false);
  uint32_t out_image[16];
  crm::fill_out_image(out_image, reader, scale);
  uint32_t w = 0;
  uint32_t h = 0;
  CrmGetOutImageSize(out_image, &w, &h, frames[0].pack.data(),
                     static_cast<uint32_t>(frames[0].pack.size()));
  std::vector<size_t> decoded(threads, 0);
  auto decode_share = [&](unsigned t) {
    CrmProcessRef ref = nullptr;
    if (CrmCreateProcessRef(&ref, reader.format_id, 1, 0, 3, 4) != 0) return;
    std::vector<uint8_t> rgb(size_t{w} * h * 3);
    for (size_t i = t; i < frames.size(); i += threads) {
      const Frame& f = frames[i];
      uint32_t written = 0;
      decoded[t] += CrmGetImage(ref, rgb.data(), static_cast<uint32_t>(rgb.size()), &written, 8,
                                3, w * 3, 1, f.sample.data(),
                                static_cast<uint32_t>(f.sample.size()), develop, out_image,
                                f.pack.data(), static_cast<uint32_t>(f.pack.size())) == 0;
    }
    CrmReleaseProcessRef(ref);
  };
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(decode_share, t);
  decode_share(0);
  for (std::thread& thread : pool) thread.join();
  const double seconds = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;
  size_t total = 0;
  for (size_t n : decoded) total += n;
  if (total == 0) return {};
  return {total / seconds, cpu * 1000 / total};
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t frames = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 200;
  const char* only = argc > 2 && std::strcmp(argv[2], "both") != 0 ? argv[2] : nullptr;
  const std::string program = argc > 3 ? argv[3] : TAVRO_CRM_PROGRAM;
  const tavro::testsupport::TempDir dir("bench-crm");
  if (dir.path().empty()) return 1;
  const std::string clip = dir / "clip.crm";
  crmclip::ClipOptions options;
  options.frames = frames;
  options.width = kWidth;
  options.height = kHeight;
  std::string error;
  std::printf("writing a %dx%d clip of %u frames...\n", kWidth, kHeight, frames);
  std::fflush(stdout);
  if (!crmclip::write_clip(clip, options, &error)) {
    std::fprintf(stderr, "bench_crm: %s\n", error.c_str());
    return 1;
  }
  const unsigned cores = tavro::testsupport::print_cores_and_load();

  struct Config {
    const char* command;
    uint32_t w, h;
  };
  const Config configs[] = {{"gray", 320, 180}, {"rgb", 1920, 1080}};
  bool all_ok = true;
  for (const Config& c : configs) {
    if (only != nullptr && std::strcmp(only, c.command) != 0) continue;
    const uint32_t scale = crm::choose_scale(kWidth, kHeight, c.w, c.h);
    const double single = sdk_decode_rate(clip, scale, 1).fps;
    const uint32_t dw = (kWidth + scale - 1) / scale;
    const uint32_t dh = (kHeight + scale - 1) / scale;
    const uint64_t record = uint64_t{c.w} * c.h * (std::strcmp(c.command, "gray") == 0 ? 1 : 3);
    std::printf("\n%s %ux%u: decode scale %u (%ux%u); SDK single-thread decode %.1f frames/s\n",
                c.command, c.w, c.h, scale, dw, dh, single);
    std::printf("  %-7s %9s %9s %7s %10s %8s %9s %10s %9s %9s %9s %9s %9s %11s %11s %7s\n",
                "workers", "fps", "ideal", "ratio", "SDK alone", "vs alone", "first ms",
                "streaming", "vs alone", "cpu ms/f", "host ms/f", "SDK ms/f", "cpu bound",
                "peak MiB", "budget MiB", "mem");
    for (unsigned workers : {1u, 2u, 4u, 8u}) {
      const double host_cpu_start = cpu_seconds();
      const tavro::testsupport::ToolRun r = tavro::testsupport::run_and_count_output(
          {program, c.command, clip, std::to_string(c.w), std::to_string(c.h)},
          {"TAVRO_CRM_THREADS=" + std::to_string(workers)}, record);
      const double host_ms = (cpu_seconds() - host_cpu_start) * 1000 / frames;
      const bool ok = r.status == 0 && r.bytes == record * frames;
      all_ok = all_ok && ok;
      const double fps = frames / r.seconds;
      const double ideal = std::min(workers, cores) * single;
      const double budget_mib =
          (workers + 1) * 2.0 * crm::kFrameBufferSize / 1048576.0 +
          crm::kLookAhead * record / 1048576.0 +
          workers * (7.0 * dw * dh + 4.0 * c.w * c.h) / 1048576.0 + 32.0;
      const double peak_mib = r.peak_kib / 1024.0;
      // Measured right after the run, as close to its conditions as this machine allows
      // (the rates of a shared machine drift by a fifth within a minute).
      const Rate alone_rate = sdk_decode_rate(clip, scale, workers);
      const double alone = alone_rate.fps;
      const double tool_ms = r.cpu_seconds * 1000 / frames;
      // The most frames a second the tool and its reader could reach with every core
      // busy on their work, against the SDK alone: where the SDK alone already fills
      // the cores, what the tool adds per frame (reading, scaling, packing, writing, and
      // the host's read) bounds it below the SDK.
      const double cpu_bound = cores * 1000 / (tool_ms + host_ms) / alone;
      // Without the run's start: process, clip index, each worker's first touch of its
      // buffers.
      const double streaming = r.streaming_fps(frames);
      std::printf(
          "  %-7u %9.1f %9.1f %7.2f %10.1f %8.2f %9.0f %10.1f %9.2f %9.1f %9.1f %9.1f %9.2f %11.1f "
          "%11.1f %7.2f%s\n",
          workers, fps, ideal, fps / ideal, alone, fps / alone, r.first_record_seconds * 1000,
          streaming, streaming / alone, tool_ms, host_ms, alone_rate.cpu_ms_per_frame,
          std::min(cpu_bound, 9.99), peak_mib, budget_mib, peak_mib / budget_mib,
          ok ? "" : "  (run failed)");
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nratio = fps / ideal, goal >= 0.90; SDK alone: the SDK by itself on that many threads,\n"
      "no clip reads, scaling or output (vs alone = fps / SDK alone); first ms: start until\n"
      "the first record is read; streaming: the later records' rate; cpu, host and SDK ms/f:\n"
      "processor time per frame of the tool (all threads), of this program reading its\n"
      "output, and of the SDK alone; cpu bound: cores / (cpu + host ms/f), against the SDK\n"
      "alone, the ratio no tool doing that work could pass; mem = peak / budget, goal <= 1.00\n");
  return all_ok ? 0 : 1;
}
