// What the sanitizers would hide, in a build without them (see CMakeLists.txt): big answers one
// after another reuse the memory of the ones before (the sanitizers' allocator maps every big block
// afresh), and short time limits end calls within a few milliseconds (at the sanitizers' pace, curl's
// own check of its limit happens to come late enough to pass).

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "http_exec/execute.h"
#include "http_exec/peer.h"
#include "http_exec/test_support.h"

namespace ombrelan::test {

namespace {

using http_exec::HttpRequest;

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

TEST(ExecuteMemory, BigBodiesOneAfterAnotherFaultInNoFreshPages) {
  const std::size_t size = http_exec::body_cap;
  const std::size_t text_size = (size + 2) / 3 * 4;
  const std::string big_answer = answer(200, "OK", std::string(size, 'x'));
  TestServer big([&](const ReceivedRequest&) { return Reply{big_answer}; });
  const auto fetch = [&] {
    const auto result = execute_now(request("GET", big.url()), isolated());
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(result.response->body_base64.size(), text_size);
    EXPECT_FALSE(result.response->truncated);
  };

  fetch();  // the first call finds its memory; the others should find it again
  constexpr long calls = 9;
  const long before = minor_faults();
  for (long i = 0; i < calls; ++i) fetch();
  const long per_call = (minor_faults() - before) / calls;
  // A Base64 text in fresh memory alone faults in one page per 4 KiB of it (6,827 pages); what
  // remains per call (the server's thread for the connection, a few small blocks) is far below that.
  const long fresh_text_pages = static_cast<long>(text_size / 4096);
  EXPECT_LT(per_call, fresh_text_pages / 8) << per_call << " minor page faults per call";
}

TEST(ExecuteFailures, ShortTimeLimitsEndCallsWithinAFewMilliseconds) {
  // The median of a few tries counts, so that a busy machine's stalls do not, while a deadline
  // noticed only at one of curl's later timers (200 ms on) makes most tries late.
  using Clock = std::chrono::steady_clock;
  SilentServer silent;
  for (const std::uint64_t limit_ms : {1, 2, 5, 20, 100}) {
    HttpRequest r = request("GET", silent.url());
    r.timeout_ms = limit_ms;
    std::vector<Clock::duration> took;
    for (int attempt = 0; attempt < 7; ++attempt) {
      const auto start = Clock::now();
      const auto result = execute_now(r, isolated());
      took.push_back(Clock::now() - start);
      EXPECT_EQ(result.error, "The request timed out") << limit_ms << " ms";
    }
    std::sort(took.begin(), took.end());
    const auto median = took[took.size() / 2];
    EXPECT_GE(median, std::chrono::milliseconds(limit_ms));
    EXPECT_LT(median, std::chrono::milliseconds(limit_ms + 100))
        << limit_ms << " ms limit: " << std::chrono::duration_cast<std::chrono::microseconds>(median).count()
        << " us";
  }
}

}  // namespace
}  // namespace ombrelan::test
