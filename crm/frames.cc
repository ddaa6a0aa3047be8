#include "crm/frames.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "CrmSdk.h"
#include "cliptool/args.h"
#include "cliptool/frame_queue.h"
#include "cliptool/memory.h"
#include "cliptool/scale.h"
#include "common/cpus.h"
#include "crm/reader.h"
#include "crm/sdk_session.h"

namespace crm {

namespace {

constexpr unsigned kMaxDefaultWorkers = 8;
// Scaling and packing cost about a tenth of a decode: two packers keep up with the
// workers of any machine that has cores to spare for them.
constexpr unsigned kMaxPackers = 2;

// What the main thread shares with every worker; lives until all workers are joined.
struct FrameRun {
  std::mutex read_mutex;  // every use of the clip file through the parser, and header packs
  const Reader* opened;   // the main thread's Reader, whose movie reference workers share
  uint32_t scale;
  uint32_t w;
  uint32_t h;
  bool gray;
  cliptool::FrameQueue* queue;  // claim counter, write position and pending frames
  std::atomic<unsigned> set_up{0};  // workers through set-up, ready or not
};

// One decode buffer of a worker: the SDK's R, G, B rows of one frame.
struct Picture {
  Buffer rgb;
  std::atomic<bool> with_packer{false};  // a packer reads it; the worker must not touch it
};

// Scales `rgb` (width x height, R, G, B) to the run's size and packs it into a record.
// A picture the scaler refuses (an aspect change too extreme for its filters) fails the
// frame: the record may still hold an earlier frame's bytes.
cliptool::Out pack_picture(const FrameRun& run, cliptool::Scaler& scaler, const uint8_t* rgb,
                           int width, int height) {
  cliptool::Out out;
  try {
    const size_t record = cliptool::record_size(run.w, run.h, run.gray);
    out.data = run.queue->take_buffer();
    cliptool::reserve_record(&out.data, record);
    out.data.resize(record);
  } catch (const std::bad_alloc&) {
    return out;  // the frame fails; the run goes on
  }
  // Scaled and packed straight from the SDK's R, G, B rows into the record: the same
  // picture as going through four channels and a scaled copy, without those two passes
  // over every pixel (they cost as much as a third of the decode).
  const int w = static_cast<int>(run.w);
  const int h = static_cast<int>(run.h);
  const cliptool::ImageRef decoded{rgb, width, height, ptrdiff_t{width} * 3};
  out.ok = run.gray ? scaler.scale_to_gray(decoded, cliptool::kRgb888, {out.data.data(), w, h, w})
                    : scaler.scale_to_rgb(decoded, cliptool::kRgb888,
                                          {out.data.data(), w, h, ptrdiff_t{w} * 3});
  return out;
}

// Threads that scale and pack decoded pictures while their workers decode the next
// frame. A worker hands a picture over only to a packer that is waiting for one, so a
// picture never queues behind others; otherwise it packs the picture itself.
class Packers {
 public:
  explicit Packers(FrameRun& run) : run_(run) {}
  // Starts `count` packers. Called once the workers are set up: packers only speed a run
  // up, so the workers' buffers come first when memory is short (each packer costs a
  // thread stack and an allocator arena).
  void start(unsigned count) {
    try {
      threads_.reserve(count);
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
    } catch (const std::exception&) {
      // Fewer packers, or none: workers pack what no packer takes.
    }
  }
  // Packs every picture handed over, then ends the threads.
  ~Packers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Packers(const Packers&) = delete;
  Packers& operator=(const Packers&) = delete;

  // Waits until no packer holds `picture`.
  void wait_returned(const Picture& picture) {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait(lock, [&] { return !picture.with_packer.load(); });
  }

  // True when a waiting packer takes frame `frame`'s picture; it then puts the frame's
  // record and clears picture->with_packer.
  bool offer(uint64_t frame, Picture* picture, int width, int height) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.size() >= waiting_) return false;
      picture->with_packer.store(true);
      try {
        jobs_.push_back({frame, picture, width, height});
      } catch (const std::bad_alloc&) {
        picture->with_packer.store(false);
        return false;
      }
    }
    ready_.notify_one();
    return true;
  }

 private:
  struct Job {
    uint64_t frame;
    Picture* picture;
    int width;
    int height;
  };

  void loop() {
    std::optional<cliptool::Scaler> scaler;
    try {
      scaler.emplace();
    } catch (const std::bad_alloc&) {
      return;  // never waits, so is never handed a picture
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++waiting_;
      ready_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      --waiting_;
      if (jobs_.empty()) return;  // closing, and nothing left
      const Job job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      cliptool::Out out =
          pack_picture(run_, *scaler, job.picture->rgb.get(), job.width, job.height);
      lock.lock();
      // Cleared under the mutex and signalled through this object, never the picture's:
      // once the flag reads false the worker may free the picture at once.
      job.picture->with_packer.store(false);
      returned_.notify_all();
      lock.unlock();
      run_.queue->put(job.frame, std::move(out));
      lock.lock();
    }
  }

  FrameRun& run_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable returned_;  // a packer gave a picture back
  std::deque<Job> jobs_;
  unsigned waiting_ = 0;  // packers waiting for a picture
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// One decode worker: its own Reader, SDK process reference and buffers.
class Worker {
 public:
  Worker(FrameRun& run, Packers& packers) : run_(run), packers_(packers) {}
  ~Worker() {
    // A packer may still be reading a picture of this worker.
    for (const Picture& picture : pictures_) packers_.wait_returned(picture);
    if (process_ != nullptr) CrmReleaseProcessRef(process_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run() {
    uint64_t frame = 0;
    while (run_.queue->claim(&frame)) decode(frame);
  }

  // Gets a Reader and the decoder ready. The Reader shares the main thread's movie
  // reference, so the clip's index is built and held once per run, not once per
  // worker. A worker that is not ready still claims frames and reports each as failed,
  // so the run never waits on it.
  void set_up() {
    bool opened;
    {
      std::lock_guard<std::mutex> lock(run_.read_mutex);
      opened = reader_.share(*run_.opened);
    }
    const bool can_decode =
        opened && CrmCreateProcessRef(&process_, reader_.format_id, 1, 0, 3, 4) == 0;
    fill_develop_param(develop_param_, reader_.format_id,
                       std::getenv("TAVRO_CRM_CLIP_LOOK") != nullptr);
    fill_out_image(out_image_, reader_, run_.scale);
    uint32_t width = 0;
    uint32_t height = 0;
    if (can_decode &&
        CrmGetOutImageSize(out_image_, &width, &height, reader_.header_pack.get(),
                           reader_.header_pack_size) == 0 &&
        width > 0 && height > 0) {
      const uint64_t rgb_size = uint64_t{width} * height * 3;
      // The SDK takes the output size as a 32-bit count.
      if (rgb_size <= UINT32_MAX) {
        rgb_size_ = rgb_size;
        decoded_width_ = static_cast<int>(width);
        decoded_height_ = static_cast<int>(height);
        ready_ = allocate(pictures_[0]);
      }
    }
  }

 private:
  bool allocate(Picture& picture) const {
    picture.rgb = zeroed_buffer(rgb_size_);
    if (picture.rgb == nullptr) return false;
    cliptool::advise_huge_pages(picture.rgb.get(), rgb_size_);
    return true;
  }

  // Decodes `frame` into a free picture and puts its record, or hands the picture to
  // a packer when one is waiting and the other picture is free for the next frame.
  void decode(uint64_t frame) {
    if (!ready_) return run_.queue->put(frame, cliptool::Out{});
    // At most one picture is with a packer at a time.
    Picture* free_picture = &pictures_[0];
    if (free_picture->with_packer.load()) {
      free_picture = &pictures_[1];
      if (free_picture->rgb == nullptr && !allocate(*free_picture)) {
        // No memory for a second picture: the first comes back soon.
        packers_.wait_returned(pictures_[0]);
        free_picture = &pictures_[0];
      }
    }
    Picture& picture = *free_picture;
    Picture& other = &picture == &pictures_[0] ? pictures_[1] : pictures_[0];
    // The first write to a page of a fresh buffer faults, and on some hosts a fault
    // costs ~10 us: done under the read mutex, the first frames of a run wait on each
    // other's faults. The index is read-only once built, so its entries are read here.
    tagCRM_INDEX_ENTRY entry;
    if (crm_movie_index_entry(reader_.movie, kCrmMediaType_Video, frame, &entry) != 0 &&
        entry.size > compressed_mapped_ && entry.size <= kFrameBufferSize) {
      cliptool::map_pages_now(reader_.compressed.get(), entry.size);
      compressed_mapped_ = entry.size;
    }
    uint64_t size;
    bool header;
    {
      std::lock_guard<std::mutex> lock(run_.read_mutex);
      size = crm_movie_read_compressed_frame(reader_.movie, frame, reader_.compressed.get(),
                                             static_cast<int32_t>(kFrameBufferSize));
      header = reader_.header(frame);
    }
    if (size == 0 || !header) return run_.queue->put(frame, cliptool::Out{});
    uint32_t written = 0;
    const uint32_t rgb_row = static_cast<uint32_t>(decoded_width_) * 3;
    if (CrmGetImage(process_, picture.rgb.get(), rgb_row * static_cast<uint32_t>(decoded_height_),
                    &written, 8, 3, rgb_row, 1, reader_.compressed.get(),
                    static_cast<uint32_t>(size), develop_param_, out_image_,
                    reader_.header_pack.get(), reader_.header_pack_size) != 0) {
      return run_.queue->put(frame, cliptool::Out{});
    }
    // Handing over needs the other picture free (or not yet made) for the next frame.
    if (!other.with_packer.load() &&
        packers_.offer(frame, &picture, decoded_width_, decoded_height_)) {
      return;
    }
    run_.queue->put(frame, pack_picture(run_, scaler_, picture.rgb.get(), decoded_width_,
                                        decoded_height_));
  }

  FrameRun& run_;
  Packers& packers_;
  Reader reader_;
  CrmProcessRef process_ = nullptr;
  uint32_t develop_param_[20];
  uint32_t out_image_[16];
  int decoded_width_ = 0;
  int decoded_height_ = 0;
  uint64_t rgb_size_ = 0;
  // Two, so that the next frame decodes while a packer packs the last; the second is
  // made the first time it is needed.
  Picture pictures_[2];
  uint32_t compressed_mapped_ = 0;  // bytes of reader_.compressed already mapped
  bool ready_ = false;
  cliptool::Scaler scaler_;
};

// Packers for the cores the workers leave free; none when the workers take them all.
unsigned packer_count(unsigned workers, unsigned cpus) {
  if (cpus <= workers) return 0;
  return std::min(cpus - workers, kMaxPackers);
}

void run_worker(FrameRun* run, Packers* packers) {
  std::optional<Worker> worker;
  try {
    worker.emplace(*run, *packers);
    worker->set_up();
  } catch (const std::bad_alloc&) {
    worker.reset();  // too little memory even for its bookkeeping: not ready
  }
  run->set_up.fetch_add(1);
  run->set_up.notify_all();
  if (worker) return worker->run();
  // Like a worker that is not ready: claims frames and fails each (put allocates
  // nothing), so the run never waits on it.
  uint64_t frame = 0;
  while (run->queue->claim(&frame)) run->queue->put(frame, cliptool::Out{});
}

}  // namespace

void fill_develop_param(uint32_t (&record)[20], uint32_t format_id, bool clip_look) {
  std::memset(record, 0, sizeof record);
  record[0] = 80;
  record[1] = 0x40001;
  record[2] = format_id;
  record[3] = 1;
  record[10] = 1;
  record[11] = clip_look ? 5 : 3;
  record[17] = clip_look ? 0x99999999u : 0;
  record[18] = 1;
}

void fill_out_image(uint32_t (&record)[16], const Reader& reader, uint32_t scale) {
  std::memset(record, 0, sizeof record);
  record[0] = 64;
  record[1] = 0x40002;
  record[2] = reader.format_id;
  record[3] = 2;
  record[4] = 1;
  record[7] = static_cast<uint32_t>(reader.width);
  record[8] = static_cast<uint32_t>(reader.height);
  record[9] = 1;
  record[11] = 16;
  record[12] = 1;
  record[13] = 0x20001;
  record[14] = 1;
  record[15] = scale;
}

uint32_t choose_scale(int32_t width, int32_t height, uint32_t w, uint32_t h) {
  // The full size is positive (Reader::open checks it), so the quotients convert exactly.
  if (w <= static_cast<uint32_t>(width / 4) && h <= static_cast<uint32_t>(height / 4)) return 4;
  if (w <= static_cast<uint32_t>(width / 2) && h <= static_cast<uint32_t>(height / 2)) return 2;
  return 1;
}

unsigned worker_count(const char* env_threads, unsigned hardware_threads) {
  if (env_threads != nullptr) {
    const int n = std::atoi(env_threads);
    return n < 2 ? 1u : static_cast<unsigned>(n);
  }
  if (hardware_threads == 0) return 2;
  const unsigned half = hardware_threads / 2;
  return half < 1 ? 1 : (half > kMaxDefaultWorkers ? kMaxDefaultWorkers : half);
}

int cmd_frames(const char* clip, uint32_t w, uint32_t h, bool gray, uint64_t first,
               uint64_t count) {
  Session session;
  if (const int status = session.open(clip); status != 0) return status;
  const Reader& reader = session.reader;
  uint64_t end = 0;
  if (!cliptool::select_run(first, count, reader.frame_count, &end)) return cliptool::kExitOk;

  uint32_t scale = choose_scale(reader.width, reader.height, w, h);
  if (std::getenv("TAVRO_CRM_FULL") != nullptr) scale = 1;

  cliptool::FrameQueue queue(first, end, kLookAhead);
  FrameRun run{{}, &reader, scale, w, h, gray, &queue, {}};
  const unsigned workers =
      worker_count(std::getenv("TAVRO_CRM_THREADS"), std::thread::hardware_concurrency());
  // Joined after the workers (destroyed after `threads` is joined below): a worker ends
  // only once the packers are done with its pictures.
  Packers packers(run);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(run_worker, &run, &packers);
    } catch (const std::exception&) {  // no thread, or no room to keep one
      // The workers already running take over every frame; with none at all, each
      // frame is reported as failed so the run still writes its whole stream.
      std::fprintf(stderr, "tavro-crm: could start only %zu of %u workers\n", threads.size(),
                   workers);
      if (threads.empty()) queue.fail_unclaimed();
      break;
    }
  }
  const unsigned started = static_cast<unsigned>(threads.size());
  for (unsigned n; (n = run.set_up.load()) < started;) run.set_up.wait(n);
  // Packers are for idle cores, so they count those this process may use.
  packers.start(packer_count(workers, tavro::usable_cpus()));
  const int status =
      queue.write_frames({"tavro-crm", cliptool::record_size(w, h, gray), stdout, stderr});
  for (std::thread& t : threads) t.join();
  return status;
}

}  // namespace crm
