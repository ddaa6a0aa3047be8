#include "engine.h"

#include <algorithm>

namespace brawsdk {

namespace {

// The engine whose worker the current thread is, so FlushJobs and shutdown can
// refuse to wait for themselves.
thread_local const Engine* t_worker_of = nullptr;

// Reverse mode releases a batch smaller than its size once every accepted job is
// held and none has been added for this long, so the end of a run (fewer jobs than
// the batch size) does not wait for ever; a flush releases at once.
constexpr std::chrono::milliseconds kQuietRelease{300};

}  // namespace

Engine::Engine(std::shared_ptr<const Switches> switches) : switches_(std::move(switches)) {
  worker_count_ = switches_->threads != 0 ? switches_->threads
                                          : std::max(1u, std::thread::hardware_concurrency());
}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::start(std::shared_ptr<const Switches> switches) {
  std::shared_ptr<Engine> engine(new Engine(std::move(switches)));
  try {
    for (unsigned i = 0; i < engine->worker_count_; ++i) {
      // Each worker keeps the engine alive until it has left its loop.
      engine->workers_.emplace_back([self = engine] { self->work(); });
    }
  } catch (...) {
    engine->shutdown();  // the workers already started end before the failure is passed on
    throw;
  }
  return engine;
}

bool Engine::submit(EngineJob* job, const std::function<void()>& accepted) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    accepted();
    job->add_ref();
    queue_.push_back(job);
    ++outstanding_;
  }
  work_.notify_one();
  return true;
}

bool Engine::flush() {
  if (t_worker_of == this) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  ++flushers_;
  work_.notify_all();  // a worker releases held completions at once
  idle_.wait(lock, [&] { return outstanding_ == 0; });
  --flushers_;
  return true;
}

void Engine::shutdown() {
  const bool on_worker = t_worker_of == this;
  if (!on_worker) flush();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : workers_) {
    if (on_worker) {
      t.detach();  // it cannot wait for itself; the workers end on their own
    } else {
      t.join();
    }
  }
  workers_.clear();
}

void Engine::deliver(Completion& completion, EngineJob* job) {
  completion.call(callback_.load());
  job->release();
  bool idle = false;
  bool holding = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle = --outstanding_ == 0;
    holding = !held_.empty();
  }
  if (idle) idle_.notify_all();
  if (holding) work_.notify_all();  // the quiet-time rule may apply now
}

void Engine::work() {
  t_worker_of = this;
  WorkerContext context;
  const unsigned reverse = switches_->reverse;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      EngineJob* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Completion completion = job->run(context);
      if (reverse != 0 && completion.holdable) {
        lock.lock();
        held_.push_back({std::move(completion), job});
        last_hold_ = Clock::now();
        if (held_.size() < reverse) {
          work_.notify_all();  // someone must watch the quiet time
          continue;
        }
      } else {
        deliver(completion, job);
        lock.lock();
        continue;
      }
    }
    if (!held_.empty() && (held_.size() >= std::max(reverse, 1u) || flushers_ > 0 ||
                           stopping_ ||
                           (held_.size() == outstanding_ &&
                            Clock::now() >= last_hold_ + kQuietRelease))) {
      std::vector<Held> batch = std::move(held_);
      held_.clear();
      lock.unlock();
      std::sort(batch.begin(), batch.end(), [](const Held& a, const Held& b) {
        return a.completion.frame > b.completion.frame;
      });
      for (Held& h : batch) deliver(h.completion, h.job);
      lock.lock();
      continue;
    }
    if (!queue_.empty()) continue;
    if (stopping_ && held_.empty()) return;
    if (!held_.empty() && held_.size() == outstanding_) {
      work_.wait_until(lock, last_hold_ + kQuietRelease);
    } else {
      work_.wait(lock);
    }
  }
}

}  // namespace brawsdk
