/*
 * These tests run coroutines on runtime_executor through run_task, which blocks the test thread on
 * a promise for at most 10 s and returns the value or rethrows the failure. They check five
 * things: results and exceptions come back from run_blocking, the blocking pool grows until 40
 * stuck jobs run at once, a task resumes on its starting thread after timers and pool jobs, two
 * spawned tasks run side by side, and raise_open_file_limit lifts the soft open-file limit.
 */
#include "lib/runtime.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ombrelan::lib {
namespace {

using namespace std::chrono_literals;

template <class T>
T run_task(asio::awaitable<T> task) {
  std::promise<T> result;
  auto future = result.get_future();
  // The completion handler gets either an exception or a value, and it fills the promise with
  // whichever one came.
  asio::co_spawn(runtime_executor(), std::move(task), [&result](std::exception_ptr error, T value) {
    if (error) {
      result.set_exception(error);
    } else {
      result.set_value(std::move(value));
    }
  });
  // The 10 s bound turns a task that never finishes into a thrown error instead of a hung test.
  if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return future.get();
}

asio::awaitable<std::string> join_on_pool(std::string head, std::vector<std::string> tail) {
  // The strings are moved into the job itself, so they travel to the pool thread with it. The
  // joined result is 40 + 30 + 20 = 90 characters.
  auto job = [head = std::move(head), tail = std::move(tail)] {
    std::string joined = head;
    for (const auto& part : tail) joined += part;
    return joined;
  };
  co_return co_await run_blocking(job);
}

asio::awaitable<int> fail_on_pool() {
  // The throw on the pool thread comes back out of co_await run_blocking, and run_task then
  // rethrows it via set_exception.
  auto job = []() -> int { throw std::runtime_error("disk gone"); };
  co_return co_await run_blocking(job);
}

TEST(Runtime, BlockingWorkReturnsItsResultOrItsFailure) {
  // Owned captures and results travel between the task and the pool without copies going astray
  // (the sanitizers watch this).
  EXPECT_EQ(run_task(join_on_pool(std::string(40, 'a'), {std::string(30, 'b'), std::string(20, 'c')})),
            std::string(40, 'a') + std::string(30, 'b') + std::string(20, 'c'));
  EXPECT_THROW(run_task(fail_on_pool()), std::runtime_error);
}

TEST(Runtime, SlowBlockingJobsDoNotHoldUpOthers) {
  // Far more jobs than cores, each blocked until all of them have started: this only finishes when
  // the pool grows to hold every one of them at once.
  constexpr int jobs = 40;
  // The latch reaches zero only after all 40 jobs are running at the same moment, since none
  // returns before release.
  std::latch all_started(jobs);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished = 0;
  for (int i = 0; i < jobs; ++i) {
    post_blocking([&] {
      all_started.count_down();
      released.wait();
      ++finished;
    });
  }
  // all_started.wait() runs on its own thread, so the 10 s wait_for can limit how long it takes.
  auto waited = std::async(std::launch::async, [&] { all_started.wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << "the pool did not run the jobs side by side";
  EXPECT_GE(blocking_pool_stats().threads, static_cast<std::size_t>(jobs));
  // The test waits for every job to finish because each job holds references to this test's
  // locals.
  release.set_value();
  while (finished.load() < jobs) std::this_thread::sleep_for(1ms);
}

asio::awaitable<std::vector<std::thread::id>> threads_of_a_waiting_task() {
  std::vector<std::thread::id> seen{std::this_thread::get_id()};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // There are five rounds, each recording the thread after a timer and after a pool job, so seen
  // ends with 11 ids. All of them must equal the first.
  for (int i = 0; i < 5; ++i) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
    seen.push_back(std::this_thread::get_id());
    auto job = [] { return 0; };
    co_await run_blocking(job);
    seen.push_back(std::this_thread::get_id());
  }
  co_return seen;
}

TEST(Runtime, ATaskStaysOnOneThreadFromStartToEnd) {
  const std::vector<std::thread::id> seen = run_task(threads_of_a_waiting_task());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), seen.front()), static_cast<long>(seen.size()));
}

asio::awaitable<void> hold_thread_until(std::shared_future<void> other_started, std::promise<bool> saw_it) {
  // This is true only if the second task started while this one still held its thread, within the
  // 10 s limit.
  saw_it.set_value(other_started.wait_for(10s) == std::future_status::ready);
  co_return;
}

asio::awaitable<void> say_started(std::promise<void> started) {
  started.set_value();
  co_return;
}

TEST(Runtime, TasksStartedTogetherRunSideBySide) {
  // The first task holds its thread until the second has started: two tasks put on one loop would
  // never get there.
  std::promise<void> second_started;
  std::promise<bool> first_saw_it;
  auto saw = first_saw_it.get_future();
  spawn(hold_thread_until(second_started.get_future().share(), std::move(first_saw_it)));
  spawn(say_started(std::move(second_started)));
  EXPECT_TRUE(saw.get());
}

TEST(Runtime, RaisesTheSoftLimitOnOpenFiles) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // The soft limit drops to 256, or to the hard limit if that is lower.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // The soft limit should now be open_file_limit, capped by the hard limit, and the hard limit
  // must be unchanged.
  EXPECT_EQ(after.rlim_cur, std::min<rlim_t>(before.rlim_max, open_file_limit));
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace ombrelan::lib
