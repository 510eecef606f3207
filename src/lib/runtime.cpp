#include "lib/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ombrelan::lib {
namespace {

// Both pools are deliberately never destroyed: the process ends without joining their threads, so a
// command still running (a long wait, a slow transfer) cannot hold up the exit.

class Scheduler {
 public:
  Scheduler() : work_(asio::make_work_guard(context_)) {
    raise_open_file_limit();
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2U, 16U);
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this] { context_.run(); }).detach();
    }
  }
  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

Scheduler& scheduler() {
  static Scheduler* const instance = new Scheduler();
  return *instance;
}

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t limit) : limit_(limit) {}

  void post(BlockingJob job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {  // an idle thread is there for every queued job
      wake_.notify_one();
    } else if (threads_ < limit_) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
  }

  BlockingPoolStats stats() {
    std::lock_guard lock(mutex_);
    return {threads_, threads_ - idle_, jobs_.size()};
  }

 private:
  static constexpr auto idle_timeout = std::chrono::seconds(30);

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, idle_timeout, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      {
        BlockingJob job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
          job();
        } catch (...) {
          // A job reports its own failures; one that throws anyway must not end the pool's thread.
        }
      }  // what the job holds is released before the lock is taken again
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<BlockingJob> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

BlockingPool& blocking_pool(Pool pool) {
  static BlockingPool* const general = new BlockingPool(blocking_pool_limit);
  static BlockingPool* const files = new BlockingPool(file_pool_limit);
  return pool == Pool::files ? *files : *general;
}

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, open_file_limit);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

asio::any_io_executor runtime_executor() { return scheduler().executor(); }

void spawn(asio::awaitable<void> task) { asio::co_spawn(runtime_executor(), std::move(task), asio::detached); }

void post_blocking(BlockingJob job, Pool pool) { blocking_pool(pool).post(std::move(job)); }

BlockingPoolStats blocking_pool_stats(Pool pool) { return blocking_pool(pool).stats(); }

}  // namespace ombrelan::lib
