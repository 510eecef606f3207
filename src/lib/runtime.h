#pragma once
// The process's asynchronous runtime: a scheduler of event loops, one thread each, for command tasks
// (a task stays on its loop from start to end, so its executor runs one handler at a time), and a
// separate pool for blocking work (file work, a gRPC poll loop, a local model's transfers). Both are
// created on first use and live until the process ends; nothing waits for them at exit.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace ombrelan::lib {

// The executor of the scheduler's least busy loop: run a task on it with asio::co_spawn. It runs one
// handler at a time, on the loop's thread.
asio::any_io_executor runtime_executor();

// Starts a task on the least busy loop (the one running the fewest tasks started here); nobody waits
// for its end. An exception leaving the task is dropped.
void spawn(asio::awaitable<void> task);

// Each HTTP call in flight holds a socket or two, and any number of calls may be in flight: the soft
// limit on open files (often 1024, for the sake of select(), which nothing here uses) is raised as far
// as the hard limit allows, up to `open_file_limit`. The scheduler does it when it starts.
constexpr std::size_t open_file_limit = 65536;
void raise_open_file_limit();

// Big buffers (an answer body's Base64 text, its JSON) are kept by the allocator once freed, up to
// this size each, rather than handed back to the system and faulted in afresh by the next call. The
// scheduler sets it when it starts.
constexpr std::size_t big_buffer_limit = 32 * 1024 * 1024;
void keep_big_buffers();

// What the allocator keeps is bounded. While calls come, each loop's arena keeps up to
// `kept_free_per_loop` free at the top of its heap for the next big block (the trim threshold), so
// answers one after another reuse their pages. When no task started by spawn() runs and nothing has
// ended for `idle_trim_delay` (a task, or a big buffer released elsewhere), the loops' arenas give back
// their free tops and every arena the whole free pages of its free blocks: an idle process then holds
// at most `idle_free_memory_bound()` of free memory beyond what it uses (glibc's small top pad and the
// partial pages around free blocks, `idle_kept_free_per_loop` a loop). While tasks run (a long
// stream, an authorization waiting for its redirect), the same happens once nothing has ended for
// `busy_trim_delay`. While calls keep ending and the process is never quiet (small calls after a burst
// of big answers at once), it is looked at `idle_trim_delay` after something ended and every
// `idle_trim_delay` after that while calls go on, and the free memory is given back the same way as
// soon as the calls that ran side by side have ended (at most one runs, where more ran at once since
// the process was last quiet) and it is beyond `idle_free_memory_bound()`, or it is beyond
// `busy_free_memory_bound()`: a burst's memory goes back within two `idle_trim_delay`s of its end
// (and of its answers' release) while calls go on one at a time, and calls one after another (one at a
// time) keep reusing their pages.
constexpr std::chrono::milliseconds idle_trim_delay{1000};
constexpr std::chrono::milliseconds busy_trim_delay{10000};
constexpr std::size_t kept_free_per_loop = 2 * big_buffer_limit;
constexpr std::size_t idle_kept_free_per_loop = 4 * 1024 * 1024;
std::size_t runtime_loop_count();
inline std::size_t idle_free_memory_bound() { return runtime_loop_count() * idle_kept_free_per_loop; }
inline std::size_t busy_free_memory_bound() { return runtime_loop_count() * kept_free_per_loop; }

// Code that frees big buffers once their task has ended (a writer of answers) says so when it has;
// the end of a task says so by itself. Any thread.
void note_memory_released();

// The blocking pools: a job runs on a thread of its pool as soon as one is free. A pool starts with no
// threads, starts another whenever a job arrives and every thread is busy (up to its limit), and lets a
// thread end after it has been idle for a while. Jobs beyond the limit wait in arrival order.
//
// Network work that cannot run on the scheduler (blocking transfers, waits on a peer) may take as
// long as its time limit and goes to the general pool; HTTP calls run on the scheduler itself. Short
// file work (the folder commands, the opener) has a small pool of its own, so that it never waits
// behind network calls that have taken every thread of the general pool.
enum class Pool { general, files };
constexpr std::size_t blocking_pool_limit = 256;
constexpr std::size_t file_pool_limit = 8;

// A job for the blocking pool: any callable, move-only ones too.
class BlockingJob {
 public:
  template <class F>
  BlockingJob(F fn) : job_(std::make_unique<Holder<F>>(std::move(fn))) {}  // NOLINT: implicit on purpose
  void operator()() { job_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Holder final : Base {
    explicit Holder(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> job_;
};

void post_blocking(BlockingJob job, Pool pool = Pool::general);

// Threads of the blocking pool right now, and how many of them are running a job (for tests and
// benchmarks).
struct BlockingPoolStats {
  std::size_t threads;
  std::size_t busy;
  std::size_t queued;
};
BlockingPoolStats blocking_pool_stats(Pool pool = Pool::general);

// Runs `fn` on a blocking pool (the general one unless told) and resumes the awaiting task on its own executor with the result;
// an exception thrown by `fn` is rethrown in the task. The job is taken from `fn` (which is left
// moved-from) and released on the pool before the task resumes.
//
// `fn` must be a named object, never a temporary written inside the co_await expression: GCC 12
// destroys closure and aggregate temporaries of a co_await expression twice, so
//     co_await run_blocking([request = std::move(request)] { ... });   // does not compile, on purpose
// must be written as
//     auto job = [request = std::move(request)] { ... };
//     auto result = co_await run_blocking(job);
// The same holds for any awaited call: keep lambdas and brace-initialised records out of co_await
// expressions.
template <class F>
auto run_blocking(F& fn, Pool pool = Pool::general) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using Job = std::decay_t<F>;
  using R = std::invoke_result_t<Job&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto initiate = [job = std::optional<Job>(std::move(fn)), pool](auto handler) mutable {
    post_blocking([job = std::move(job), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      Slot slot{};
      try {
        if constexpr (std::is_void_v<R>) {
          (*job)();
        } else {
          slot.emplace((*job)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      job.reset();
      auto executor = asio::get_associated_executor(handler);
      asio::dispatch(executor, [handler = std::move(handler), error, slot = std::move(slot)]() mutable {
        std::move(handler)(error, std::move(slot));
      });
    }, pool);
  };
  Slot result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Slot)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace ombrelan::lib
