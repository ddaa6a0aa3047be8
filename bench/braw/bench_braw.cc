// Benchmark of tavro-braw's frame run on a 4096x2160 clip.
//
// For 320x180 gray and 1920x1080 rgb it measures, in the same run:
//   * the stand-in SDK's own decode rate with no tool around it: read and decode
//     jobs for every frame at the scale tavro-braw chooses, with the look tavro-braw
//     asks for, at most six frames in flight as tavro-braw keeps them, each
//     processed image dropped as it arrives; on one SDK thread (the ideal's unit)
//     and on as many as the tool run gets. It runs in a process of its own (this
//     program again, `--sdk-alone`), timed from start to exit as the tool is: so
//     it, too, loads the library, opens the clip, starts its threads and faults
//     its buffers in, and a heap warmed by earlier runs in this process does not
//     make it look faster than the SDK can be inside a fresh tool;
//   * tavro-braw's frame rate with the SDK's pool at 1, 2, 4, 6 and 8 threads
//     (TAVRO_BRAWSDK_THREADS), output read and dropped by this program;
//   * what the machine itself gives that many decoders: min(6, threads, cores)
//     single-thread SDK-alone processes at once, each over the whole clip. With
//     more cores busy each core decodes more slowly (shared caches and memory,
//     the host's other guests), so this, not a multiple of the single-thread
//     rate, is the most any program can reach on the machine;
// and prints fps / (min(6, threads, cores) x single-thread rate) (goal >= 0.9),
// fps / the SDK alone on as many threads (goal >= 0.95), fps / the machine's
// rate, the time to the first record and the rate after it, and the run's peak
// resident memory.
//
// Each figure is the best of `repeats` runs, tool and SDK alone taken in turn, so
// that other work on the machine weighs on both alike.
//
//   bench_braw [frames [repeats]]   (default 200 frames, 3 repeats)
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlackmagicRawAPI.h"
#include "FrameCallback.h"
#include "braw/frames.h"
#include "braw/library_search.h"
#include "braw/sdk.h"
#include "clip.h"
#include "tools/testsupport/temp_dir.h"
#include "tools/testsupport/tool_run.h"

namespace {

constexpr uint32_t kWidth = 4096;
constexpr uint32_t kHeight = 2160;

// Read job -> decode job -> count, nothing else.
class Counter final : public FrameCallback {
 public:
  Counter(BlackmagicRawResolutionScale scale, IBlackmagicRawClipProcessingAttributes* attributes)
      : scale_(scale), attributes_(attributes) {}

  // Waits until fewer than `most` frames are in flight.
  void wait_below(int most) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return in_flight_ < most; });
  }
  void started() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++in_flight_;
  }
  uint64_t decoded() const { return decoded_.load(); }

  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  ULONG AddRef() override { return 0; }
  ULONG Release() override { return 0; }
  void ReadComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawFrame* frame) override {
    IBlackmagicRawJob* decode = nullptr;
    if (result == S_OK && frame->SetResourceFormat(blackmagicRawResourceFormatRGBAU8) == S_OK &&
        frame->SetResolutionScale(scale_) == S_OK &&
        frame->CreateJobDecodeAndProcessFrame(attributes_, nullptr, &decode) == S_OK &&
        decode->Submit() == S_OK) {
      job->Release();
      return;
    }
    if (decode != nullptr) decode->Release();
    job->Release();
    ended();
  }
  void ProcessComplete(IBlackmagicRawJob* job, HRESULT result,
                       IBlackmagicRawProcessedImage*) override {
    if (result == S_OK) decoded_.fetch_add(1);
    job->Release();
    ended();
  }

 private:
  void ended() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --in_flight_;
    }
    done_.notify_all();
  }

  const BlackmagicRawResolutionScale scale_;
  IBlackmagicRawClipProcessingAttributes* const attributes_;
  std::atomic<uint64_t> decoded_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  int in_flight_ = 0;  // guarded by mutex_
};

struct Rate {
  double fps = 0;            // frames per second
  double cpu_ms = 0;         // processor time per frame, all threads
};

// The better of two measurements: the higher rate, the lower processor time.
Rate best(const Rate& a, const Rate& b) {
  if (a.fps == 0) return b;
  if (b.fps == 0) return a;
  return {std::max(a.fps, b.fps), std::min(a.cpu_ms, b.cpu_ms)};
}

// `--sdk-alone <clip> <scale>`: decodes every frame of the clip at the scale
// (BlackmagicRawResolutionScale's code) on the SDK's threads (TAVRO_BRAWSDK_THREADS,
// read by the stand-in), at most six in flight, under the tool's allocator
// settings. Status 0 when every frame decoded.
int sdk_alone_main(const char* clip, BlackmagicRawResolutionScale scale) {
  braw::keep_frame_buffers_in_the_heap();
  const braw::OwnedString folder = braw::make_string(TAVRO_BRAW_FRAMEWORKS);
  braw::Ref<IBlackmagicRawFactory> factory(CreateBlackmagicRawFactoryInstanceFromPath(folder.get()));
  braw::Ref<IBlackmagicRaw> codec;
  braw::Ref<IBlackmagicRawClip> opened;
  const braw::OwnedString path = braw::make_string(clip);
  if (!factory || factory->CreateCodec(codec.out()) != S_OK ||
      codec->OpenClip(path.get(), opened.out()) != S_OK) {
    return 1;
  }
  uint64_t frames = 0;
  opened->GetFrameCount(&frames);
  const braw::Ref<IBlackmagicRawClipProcessingAttributes> attributes =
      braw::run_attributes(opened.get(), false);
  Counter counter(scale, attributes.get());
  if (codec->SetCallback(&counter) != S_OK) return 1;
  for (uint64_t f = 0; f < frames; ++f) {
    counter.wait_below(braw::kMaxInFlight);
    IBlackmagicRawJob* job = nullptr;
    if (opened->CreateJobReadFrame(f, &job) != S_OK) continue;
    counter.started();
    if (job->Submit() != S_OK) {
      job->Release();
      codec->FlushJobs();
      return 1;
    }
  }
  codec->FlushJobs();
  return counter.decoded() == frames ? 0 : 1;
}

// One `--sdk-alone` run of this program on `threads` SDK threads.
tavro::testsupport::ToolRun run_sdk_alone(const std::string& clip,
                                          BlackmagicRawResolutionScale scale, unsigned threads) {
  return tavro::testsupport::run_and_count_output(
      {braw::executable_path().value_or(""), "--sdk-alone", clip,
       std::to_string(static_cast<uint32_t>(scale))},
      {"TAVRO_BRAWSDK_THREADS=" + std::to_string(threads)});
}

// The SDK's own decode rate on `threads` threads, in a process of its own: every
// frame of `clip` at `scale`, at most six in flight. Zero when the SDK cannot run.
Rate sdk_decode_rate(const std::string& clip, BlackmagicRawResolutionScale scale,
                     unsigned threads, uint64_t frames) {
  const tavro::testsupport::ToolRun r = run_sdk_alone(clip, scale, threads);
  if (r.status != 0 || r.seconds <= 0) return {};
  return {frames / r.seconds, 1000 * r.cpu_seconds / frames};
}

// What the machine gives `copies` decoders: as many single-thread SDK-alone runs
// over the whole clip at once, their frames over the slowest one's time. Zero when
// one of them fails.
double machine_rate(const std::string& clip, BlackmagicRawResolutionScale scale, unsigned copies,
                    uint64_t frames) {
  std::vector<tavro::testsupport::ToolRun> runs(copies);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < copies; ++i) {
    threads.emplace_back([&, i] { runs[i] = run_sdk_alone(clip, scale, 1); });
  }
  for (std::thread& t : threads) t.join();
  double slowest = 0;
  for (const tavro::testsupport::ToolRun& r : runs) {
    if (r.status != 0 || r.seconds <= 0) return 0;
    slowest = std::max(slowest, r.seconds);
  }
  return copies * frames / slowest;
}

uint32_t divided(uint32_t size, BlackmagicRawResolutionScale scale) {
  const uint32_t by = scale == blackmagicRawResolutionScaleEighth     ? 8
                      : scale == blackmagicRawResolutionScaleQuarter ? 4
                      : scale == blackmagicRawResolutionScaleHalf    ? 2
                                                                      : 1;
  return (size + by - 1) / by;
}

const char* scale_name(BlackmagicRawResolutionScale scale) {
  return scale == blackmagicRawResolutionScaleEighth     ? "eighth"
         : scale == blackmagicRawResolutionScaleQuarter ? "quarter"
         : scale == blackmagicRawResolutionScaleHalf    ? "half"
                                                         : "full";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--sdk-alone") == 0) {
    return sdk_alone_main(argv[2],
                          static_cast<BlackmagicRawResolutionScale>(std::strtoul(argv[3], nullptr, 10)));
  }
  const uint32_t frames = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 200;
  const int repeats = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  const tavro::testsupport::TempDir dir("bench-braw");
  if (dir.path().empty()) return 1;
  const std::string clip = dir / "clip.braw";
  brawclip::ClipOptions options;
  options.frames = frames;
  options.width = kWidth;
  options.height = kHeight;
  options.distinct = std::min<uint64_t>(frames, 50);
  std::string error;
  std::printf("writing a %ux%u clip of %u frames...\n", kWidth, kHeight, frames);
  std::fflush(stdout);
  if (!brawclip::write_clip(clip, options, &error)) {
    std::fprintf(stderr, "bench_braw: %s\n", error.c_str());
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
    const BlackmagicRawResolutionScale scale = braw::choose_scale(kWidth, kHeight, c.w, c.h);
    Rate single;
    for (int i = 0; i < repeats; ++i) single = best(single, sdk_decode_rate(clip, scale, 1, frames));
    const uint32_t dw = divided(kWidth, scale);
    const uint32_t dh = divided(kHeight, scale);
    const uint64_t record = uint64_t{c.w} * c.h * (std::strcmp(c.command, "gray") == 0 ? 1 : 3);
    std::printf("\n%s %ux%u: decode at %s size (%ux%u); SDK single-thread decode %.1f frames/s\n",
                c.command, c.w, c.h, scale_name(scale), dw, dh, single.fps);
    std::printf("  %-7s %9s %9s %7s %10s %8s %8s %8s %9s %9s %9s %9s %9s\n", "threads", "fps",
                "ideal", "ratio", "SDK alone", "vs alone", "machine", "vs mach", "first ms",
                "streaming", "cpu ms/f", "SDK ms/f", "peak MiB");
    // The machine's rate for each number of decoders, the best of every run of it.
    std::vector<double> machine(braw::kMaxInFlight + 1, 0.0);
    for (unsigned threads : {1u, 2u, 4u, 6u, 8u}) {
      const unsigned decoders =
          std::min({static_cast<unsigned>(braw::kMaxInFlight), threads, cores});
      Rate tool;
      Rate alone = threads == 1 ? single : Rate{};
      double first_ms = 0;
      double streaming = 0;
      long peak_kib = 0;
      bool ok = true;
      for (int i = 0; i < repeats; ++i) {
        const tavro::testsupport::ToolRun r = tavro::testsupport::run_and_count_output(
            {TAVRO_BRAW_PROGRAM, c.command, clip, std::to_string(c.w), std::to_string(c.h)},
            {"TAVRO_BRAWSDK_THREADS=" + std::to_string(threads)}, record);
        ok = ok && r.status == 0 && r.bytes == record * frames;
        if (frames / r.seconds > tool.fps) {  // the first-record time of the best run
          first_ms = 1000 * r.first_record_seconds;
          streaming = r.streaming_fps(frames);
        }
        tool = best(tool, {frames / r.seconds, 1000 * r.cpu_seconds / frames});
        peak_kib = std::max(peak_kib, r.peak_kib);
        if (threads != 1) alone = best(alone, sdk_decode_rate(clip, scale, threads, frames));
        if (decoders > 1) {
          machine[decoders] =
              std::max(machine[decoders], machine_rate(clip, scale, decoders, frames));
        }
      }
      if (decoders == 1) machine[1] = single.fps;
      all_ok = all_ok && ok && alone.fps > 0 && machine[decoders] > 0;
      const double ideal = decoders * single.fps;
      std::printf(
          "  %-7u %9.1f %9.1f %7.2f %10.1f %8.2f %8.1f %8.2f %9.0f %9.1f %9.1f %9.1f %9.1f%s\n",
          threads, tool.fps, ideal, tool.fps / ideal, alone.fps, tool.fps / alone.fps,
          machine[decoders], tool.fps / machine[decoders], first_ms, streaming, tool.cpu_ms,
          alone.cpu_ms, peak_kib / 1024.0,
          ok && alone.fps > 0 && machine[decoders] > 0 ? "" : "  (run failed)");
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nratio = fps / ideal, ideal = min(6, threads, cores) x single-thread rate, goal >= 0.90;\n"
      "SDK alone: the SDK by itself on that many threads in a process of its own, start to\n"
      "exit as the tool is timed, six frames in flight, no scaling or output (vs alone = fps /\n"
      "SDK alone, goal >= 0.95); machine: as many single-thread SDK-alone runs at once as\n"
      "the ideal counts decoders, their frames over the slowest one's time, the most this\n"
      "machine decodes with that many cores busy (vs mach = fps / machine); first ms: until\n"
      "the first record is read; streaming: the later records' rate; cpu ms/f and SDK ms/f:\n"
      "processor time per frame of the tool run and of the SDK alone, all threads (less\n"
      "swayed by other work on the machine than the rates); peak MiB: the tool's resident\n"
      "high-water mark, its SDK's decoding included\n");
  return all_ok ? 0 : 1;
}
