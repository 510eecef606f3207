#include "lib/runtime.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrelan::lib {
namespace {

using namespace std::chrono_literals;

template <class T>
T run_task(asio::awaitable<T> task) {
  std::promise<T> result;
  auto future = result.get_future();
  asio::co_spawn(runtime_executor(), std::move(task), [&result](std::exception_ptr error, T value) {
    if (error) {
      result.set_exception(error);
    } else {
      result.set_value(std::move(value));
    }
  });
  if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return future.get();
}

asio::awaitable<std::string> join_on_pool(std::string head, std::vector<std::string> tail) {
  auto job = [head = std::move(head), tail = std::move(tail)] {
    std::string joined = head;
    for (const auto& part : tail) joined += part;
    return joined;
  };
  co_return co_await run_blocking(job);
}

asio::awaitable<int> fail_on_pool() {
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
  auto waited = std::async(std::launch::async, [&] { all_started.wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready) << "the pool did not run the jobs side by side";
  EXPECT_GE(blocking_pool_stats().threads, static_cast<std::size_t>(jobs));
  release.set_value();
  while (finished.load() < jobs) std::this_thread::sleep_for(1ms);
}

TEST(Runtime, RaisesTheSoftLimitOnOpenFiles) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, std::min<rlim_t>(before.rlim_max, open_file_limit));
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace ombrelan::lib
