// A codec's pool of worker threads: runs submitted jobs, calls the registered
// callback on the workers, holds completions back in reverse mode (README.md), and
// knows when every submitted job has made its callback (FlushJobs).
#ifndef BRAWSDK_ENGINE_H_
#define BRAWSDK_ENGINE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BlackmagicRawAPI.h"
#include "control.h"
#include "picture.h"

namespace brawsdk {

// What a worker keeps from job to job.
struct WorkerContext {
  PictureDecoder decoder;
};

// A job's ending: `call` makes its callback. `holdable` ones are the ones reverse
// mode may hold back; `frame` orders them.
struct Completion {
  uint64_t frame = 0;
  bool holdable = false;
  std::function<void(IBlackmagicRawCallback*)> call;
};

// What the engine runs. The engine holds a reference from an accepted submit until
// the job's callback has returned.
class EngineJob {
 public:
  virtual ~EngineJob() = default;
  virtual Completion run(WorkerContext& context) = 0;
  virtual void add_ref() = 0;
  virtual void release() = 0;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // A new engine with its workers running.
  static std::shared_ptr<Engine> start(std::shared_ptr<const Switches> switches);
  ~Engine();

  const Switches& switches() const { return *switches_; }
  const std::string& trace_path() const { return switches_->trace_path; }
  unsigned worker_count() const { return worker_count_; }

  void set_callback(IBlackmagicRawCallback* callback) { callback_.store(callback); }
  // Queues `job`; false once the engine has been shut down. `accepted` runs before
  // the job can start, so what it records comes before anything the job does.
  bool submit(EngineJob* job, const std::function<void()>& accepted);
  // Waits until every accepted job has made its callback; false on a worker thread.
  bool flush();
  // Flushes, stops the workers and waits for them (unless called on one of them).
  void shutdown();

 private:
  explicit Engine(std::shared_ptr<const Switches> switches);
  void work();
  void deliver(Completion& completion, EngineJob* job);

  using Clock = std::chrono::steady_clock;
  struct Held {
    Completion completion;
    EngineJob* job;
  };

  const std::shared_ptr<const Switches> switches_;
  unsigned worker_count_ = 1;
  std::atomic<IBlackmagicRawCallback*> callback_{nullptr};

  std::mutex mutex_;
  std::condition_variable work_;   // a job queued, a hold to release or stopping
  std::condition_variable idle_;   // outstanding_ reached 0
  std::deque<EngineJob*> queue_;   // guarded by mutex_
  std::vector<Held> held_;         // guarded by mutex_
  Clock::time_point last_hold_;    // guarded by mutex_
  uint64_t outstanding_ = 0;       // accepted, callback not yet returned; guarded by mutex_
  unsigned flushers_ = 0;          // threads in flush(); guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::vector<std::thread> workers_;  // started and stopped by start() and shutdown()
};

}  // namespace brawsdk

#endif  // BRAWSDK_ENGINE_H_
