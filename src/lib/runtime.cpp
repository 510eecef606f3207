#include "lib/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

// The process's resident memory (0 when it cannot be read).
std::size_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  unsigned long size = 0, resident = 0;
  if (std::sscanf(text, "%lu %lu", &size, &resident) != 2) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What the process holds besides the blocks the allocator has handed out: its free memory, and what
// does not change from call to call (libraries, stacks, the allocator's own bookkeeping). In the
// sanitizers' builds glibc's allocator hands out next to nothing, so this is most of what is resident.
std::size_t held_besides_blocks() {
  const struct mallinfo2 info = mallinfo2();
  const std::size_t in_use = info.uordblks + info.hblkhd;
  const std::size_t resident = resident_bytes();
  return resident > in_use ? resident - in_use : 0;
}

// Gives the allocator's free memory back to the system once the process is quiet: no task running and
// nothing ended (a task, or the life of a big buffer released elsewhere) for `idle_trim_delay`, or,
// while tasks run, nothing ended for `busy_trim_delay`. Big answers one after another keep putting it
// off, so they reuse their pages. While calls keep ending and the process is never quiet (small calls
// one at a time after a burst of big answers at once), it looks again once every `idle_trim_delay`
// after something ended, and gives the free memory back as soon as the calls that ran side by side have
// ended and left more than an idle process keeps, or the free memory held is beyond
// `busy_free_memory_bound()` (held_too_much). Its thread sleeps until something ends.
class Trimmer {
 public:
  Trimmer() : floor_(held_besides_blocks()) { std::thread([this] { run(); }).detach(); }

  void task_started() {
    const std::size_t running = running_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (running > peak && !peak_.compare_exchange_weak(peak, running, std::memory_order_relaxed)) {
    }
  }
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

  // Free memory held beyond what the last give-back left (the floor is what is held besides blocks
  // in use right after a give-back: libraries, stacks, bookkeeping, glibc's small pads).
  std::size_t free_held() const {
    const std::size_t held = held_besides_blocks();
    return held > floor_ ? held - floor_ : 0;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_.load(); });
      auto look_at = Clock::now() + idle_trim_delay;  // when the free memory held is looked at next
      bool quiet_now = false;
      for (;;) {
        const auto quiet = running_.load(std::memory_order_relaxed) == 0 ? idle_trim_delay : busy_trim_delay;
        const auto due = Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) + quiet;
        const auto now = Clock::now();
        if (now >= due) {
          quiet_now = true;
          break;
        }
        if (now >= look_at) {
          look_at = now + idle_trim_delay;
          lock.unlock();
          const bool give_back = held_too_much();
          lock.lock();
          if (give_back) break;
        }
        wake_.wait_until(lock, std::min(due, look_at));
      }
      pending_.store(false);
      if (quiet_now) peak_.store(running_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      lock.unlock();
      give_back_free_memory();
      floor_ = held_besides_blocks();
      lock.lock();
    }
  }

  // While calls go on: a burst is over (at most one call runs, where more ran at once since the process
  // was last quiet) and it left more free than an idle process keeps, or the free memory held is beyond
  // what the loops keep while calls come.
  bool held_too_much() const {
    const std::size_t held = free_held();
    const bool burst_over =
        running_.load(std::memory_order_relaxed) <= 1 && peak_.load(std::memory_order_relaxed) > 1;
    return (burst_over && held > idle_free_memory_bound()) || held > busy_free_memory_bound();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> peak_{0};  // the most tasks running at once since the process was last quiet
  std::atomic<Clock::rep> last_{0};
  std::atomic<bool> pending_{false};
  std::size_t floor_;  // only its thread reads and writes it once running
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
