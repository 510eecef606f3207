#include "lib/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrelan::lib {
namespace {

// Both pools are deliberately never destroyed: the process ends without joining their threads, so a
// command still running (a long wait, a slow transfer) cannot hold up the exit.

struct Loop {
  // One thread runs the loop: the hint tells asio so, and it never wakes another thread for work.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::atomic<std::size_t> tasks{0};  // tasks given to it by spawn() and not ended
};

void give_back_free_memory();

// Gives the allocator's free memory back to the system once the process is quiet: no task running and
// nothing ended (a task, or the life of a big buffer released elsewhere) for `idle_trim_delay`, or,
// while tasks run, nothing ended for `busy_trim_delay`. Big answers one after another keep putting it
// off; a burst of them is given back once it is over. Its thread sleeps until something ends.
class Trimmer {
 public:
  Trimmer() { std::thread([this] { run(); }).detach(); }

  void task_started() { running_.fetch_add(1, std::memory_order_relaxed); }
  void task_ended() {
    running_.fetch_sub(1, std::memory_order_relaxed);
    note();
  }

  void note() {
    last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (!pending_.exchange(true)) {
      std::lock_guard lock(mutex_);
      wake_.notify_one();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_.load(); });
      for (;;) {
        const auto quiet = running_.load(std::memory_order_relaxed) == 0 ? idle_trim_delay : busy_trim_delay;
        const auto due = Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) + quiet;
        if (Clock::now() >= due) break;
        wake_.wait_until(lock, std::min(due, Clock::now() + idle_trim_delay));
      }
      pending_.store(false);
      lock.unlock();
      give_back_free_memory();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<std::size_t> running_{0};
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> pending_{false};
};

Trimmer& trimmer() {
  static Trimmer* const instance = new Trimmer();
  return *instance;
}

// The scheduler is a set of event loops, one thread each. A task stays on the loop it was started on
// for its whole life, so the events of its sockets and timers are handled by the thread that waits
// for them: no handler hops to another thread and no task needs a strand. A new task goes to the loop
// running the fewest tasks, the first such loop on a tie, so that work done one call after another
// stays on one thread (and keeps its caches and its malloc arena warm).
class Scheduler {
 public:
  Scheduler() {
    raise_open_file_limit();
    keep_big_buffers();
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2U, 16U);
    loops_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& loop : loops_) {
      std::thread([&context = loop->context] { context.run(); }).detach();
    }
  }

  std::size_t size() const { return loops_.size(); }

  // glibc trims the free top of a thread's arena only when a big enough block of that arena is freed,
  // and only beyond its trim threshold: with the threshold down to nothing, each loop's thread frees
  // such a block of its own. Waits for them, a second at most, and puts the threshold back.
  void trim_arena_tops() {
    struct Pending {
      std::mutex mutex;
      std::condition_variable done;
      std::size_t left;
    };
    auto pending = std::make_shared<Pending>();
    pending->left = loops_.size();
    mallopt(M_TRIM_THRESHOLD, 0);
    for (const auto& loop : loops_) {
      asio::post(loop->context, [pending] {
        // A free of 64 KiB or more is what makes glibc look at the top of the block's heap.
        void* block = std::malloc(std::size_t{128} << 10);
        asm volatile("" : : "r"(block) : "memory");  // kept, though nothing reads it
        std::free(block);
        std::lock_guard lock(pending->mutex);
        if (--pending->left == 0) pending->done.notify_one();
      });
    }
    {
      std::unique_lock lock(pending->mutex);
      pending->done.wait_for(lock, std::chrono::seconds(1), [&] { return pending->left == 0; });
    }
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_free_per_loop));
  }

  Loop& least_busy() {
    Loop* best = loops_.front().get();
    for (const auto& loop : loops_) {
      if (loop->tasks.load(std::memory_order_relaxed) < best->tasks.load(std::memory_order_relaxed)) best = loop.get();
    }
    return *best;
  }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
};

Scheduler& scheduler() {
  static Scheduler* const instance = new Scheduler();
  return *instance;
}

// Runs `task`, one of the tasks `loop` counts (counted from when it was chosen, so that tasks started
// together spread out), until it ends.
asio::awaitable<void> counted(Loop& loop, asio::awaitable<void> task) {
  struct Uncount {
    Loop& loop;
    ~Uncount() {
      loop.tasks.fetch_sub(1, std::memory_order_relaxed);
      trimmer().task_ended();
    }
  } uncount{loop};
  co_await std::move(task);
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

// The free tops of the loops' arenas, then every arena's free blocks inside its heaps and the main
// arena's free top (glibc has no call for one arena).
void give_back_free_memory() {
  scheduler().trim_arena_tops();
  malloc_trim(0);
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

void keep_big_buffers() {
  // Blocks up to the largest size glibc lets come from its arenas (a 20 MiB answer's Base64 text is
  // about 28 MB) are not mapped for each allocation, and free memory at the top of an arena goes
  // back to the system only beyond twice that: a big answer after another reuses its pages instead
  // of faulting in fresh zeroed ones. (The sanitizers' allocator ignores these settings.)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(big_buffer_limit));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_free_per_loop));
}

std::size_t runtime_loop_count() { return scheduler().size(); }

void note_memory_released() { trimmer().note(); }

asio::any_io_executor runtime_executor() { return scheduler().least_busy().context.get_executor(); }

void spawn(asio::awaitable<void> task) {
  Loop& loop = scheduler().least_busy();
  loop.tasks.fetch_add(1, std::memory_order_relaxed);
  trimmer().task_started();
  asio::co_spawn(loop.context.get_executor(), counted(loop, std::move(task)), asio::detached);
}

void post_blocking(BlockingJob job, Pool pool) { blocking_pool(pool).post(std::move(job)); }

BlockingPoolStats blocking_pool_stats(Pool pool) { return blocking_pool(pool).stats(); }

}  // namespace ombrelan::lib
