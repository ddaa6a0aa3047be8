// Benchmark of tavro-crm's frame run on a 4096x2160 clip.
//
// For 320x180 gray and 1920x1080 rgb it measures, in the same run:
//   * the stand-in SDK's own single-thread decode rate (CrmGetImage alone, frames and
//     header packs prepared beforehand) at the scale tavro-crm chooses;
//   * tavro-crm's frame rate with TAVRO_CRM_THREADS 1, 2, 4 and 8, output read and
//     dropped by this program;
// and prints fps / (min(workers, cores) x single-thread rate) (goal >= 0.9), the
// SDK's own rate on as many threads as workers (what the machine allows for the
// decoding alone, so the rest of the gap is the tool's), and the
// run's peak resident memory against its budget: 54 MiB per Reader (one per worker and
// one for the main thread), the look-ahead window of 16 records, each worker's decode
// and scale buffers, and 32 MiB for the program itself.
//
//   bench_crm [frames [gray|rgb|both [program]]]
//   (default 200 frames, both commands, this build's tavro-crm; another program, such
//   as an older build, is compared against the same SDK figures)
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 4096;
constexpr int kHeight = 2160;

// Cores this process may run on: fewer than the machine's when it is pinned
// (taskset, a container's CPU set), and the ideal rate must not count the rest.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The SDK's own decode rate, in frames per second, at `scale` with `threads`
// threads, each with its own process reference, splitting the clip's frames
// between them (frames and header packs prepared beforehand). One thread gives
// the ideal's unit; more show what the machine itself allows when several
// cores decode at once (shared caches, memory bandwidth, clock).
double sdk_decode_rate(const std::string& clip, uint32_t scale, unsigned threads) {
  crm::Session session;
  if (session.open(clip.c_str()) != 0) return 0;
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
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(decode_share, t);
  decode_share(0);
  for (std::thread& thread : pool) thread.join();
  size_t total = 0;
  for (size_t n : decoded) total += n;
  return total / seconds_since(start);
}

struct RunResult {
  int status = -1;
  uint64_t bytes = 0;
  double seconds = 0;
  long max_rss_kib = 0;  // the child's own high-water mark (VmHWM)
};

// The high-water mark of resident memory of a running process, in KiB; 0 once gone.
// (getrusage's maximum of a spawned child would also count this program's own pages.)
long vm_hwm_kib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Runs `program` (a tavro-crm) with `threads` workers, reading and dropping its output.
RunResult run_tool(const std::string& program, const std::vector<std::string>& args,
                   unsigned threads) {
  RunResult result;
  int out[2];
  if (pipe(out) != 0) return result;
  // The pipe as a host hands it over, at the system's default size: growing it is the
  // tool's own business. This end then reads in large pieces, as a host does.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TAVRO_", 6) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("TAVRO_CRM_THREADS=" + std::to_string(threads));
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  for (std::string& s : env_strings) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return result;
  }
  std::vector<char> buffer(1 << 20);
  auto polled = Clock::now();
  for (ssize_t n; (n = read(out[0], buffer.data(), buffer.size())) != 0;) {
    if (n > 0) result.bytes += static_cast<uint64_t>(n);
    if (seconds_since(polled) > 0.02) {
      result.max_rss_kib = std::max(result.max_rss_kib, vm_hwm_kib(pid));
      polled = Clock::now();
    }
  }
  close(out[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.seconds = seconds_since(start);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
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
  const unsigned cores = usable_cores();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("cores: %u; load average %.1f (other work on the machine lowers the ratios)\n",
              cores, load[0]);

  struct Config {
    const char* command;
    uint32_t w, h;
  };
  const Config configs[] = {{"gray", 320, 180}, {"rgb", 1920, 1080}};
  bool all_ok = true;
  for (const Config& c : configs) {
    if (only != nullptr && std::strcmp(only, c.command) != 0) continue;
    const uint32_t scale = crm::choose_scale(kWidth, kHeight, c.w, c.h);
    const double single = sdk_decode_rate(clip, scale, 1);
    const uint32_t dw = (kWidth + scale - 1) / scale;
    const uint32_t dh = (kHeight + scale - 1) / scale;
    const uint64_t record = uint64_t{c.w} * c.h * (std::strcmp(c.command, "gray") == 0 ? 1 : 3);
    std::printf("\n%s %ux%u: decode scale %u (%ux%u); SDK single-thread decode %.1f frames/s\n",
                c.command, c.w, c.h, scale, dw, dh, single);
    std::printf("  %-7s %9s %9s %7s %10s %8s %11s %11s %7s\n", "workers", "fps", "ideal", "ratio",
                "SDK alone", "vs alone", "peak MiB", "budget MiB", "mem");
    for (unsigned workers : {1u, 2u, 4u, 8u}) {
      const RunResult r =
          run_tool(program, {c.command, clip, std::to_string(c.w), std::to_string(c.h)}, workers);
      const bool ok = r.status == 0 && r.bytes == record * frames;
      all_ok = all_ok && ok;
      const double fps = frames / r.seconds;
      const double ideal = std::min(workers, cores) * single;
      const double budget_mib =
          (workers + 1) * 2.0 * crm::kFrameBufferSize / 1048576.0 +
          crm::kLookAhead * record / 1048576.0 +
          workers * (7.0 * dw * dh + 4.0 * c.w * c.h) / 1048576.0 + 32.0;
      const double peak_mib = r.max_rss_kib / 1024.0;
      const double alone = workers == 1 ? single : sdk_decode_rate(clip, scale, workers);
      std::printf("  %-7u %9.1f %9.1f %7.2f %10.1f %8.2f %11.1f %11.1f %7.2f%s\n", workers, fps,
                  ideal, fps / ideal, alone, fps / alone, peak_mib, budget_mib,
                  peak_mib / budget_mib, ok ? "" : "  (run failed)");
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nratio = fps / ideal, goal >= 0.90; SDK alone: the SDK by itself on that many threads,\n"
      "no clip reads, scaling or output (vs alone = fps / SDK alone); mem = peak / budget,\n"
      "goal <= 1.00\n");
  return all_ok ? 0 : 1;
}
