// The command `execute_http` as the page calls it: through the dispatcher, JSON in and out.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http_exec/peer.h"
#include "http_exec/records_json.h"
#include "lib/runtime.h"
#include "support/dispatch_call.h"

namespace ombrelan::test {
namespace {

using json = nlohmann::ordered_json;

// Runs one `execute_http` call and gives (resolved?, value).
std::pair<bool, json> call(json args) { return dispatch_call("execute_http", std::move(args)); }

// Two sources of error text show here: the argument reader's errors carry the prefix that names
// the argument and the command, while the method and URL checks, reached only once the arguments
// have been read, give their own text with no prefix.
TEST(ExecuteHttpCommand, RejectsBadArgumentsWithTheReaderTexts) {
  const std::string prefix = "invalid args `request` for command `execute_http`: ";
  const std::pair<json, std::string> cases[] = {
      {json::object(), prefix + "command execute_http missing required key request"},
      {{{"request", {{"url", "http://127.0.0.1:9/"}}}}, prefix + "missing field `method`"},
      {{{"request", {{"method", "GET"}, {"url", "http://127.0.0.1:9/"}, {"headers", {{{"name", "A"}}}}}}},
       prefix + "missing field `value`"},
      {{{"request", {{"method", "GET"}, {"url", "http://127.0.0.1:9/"}, {"timeoutMs", -1}}}},
       prefix + "invalid type: integer `-1`, expected an unsigned 64-bit integer"},
      {{{"request", {{"method", "GE T"}, {"url", "http://127.0.0.1:9/"}}}}, "Unsupported HTTP method \"GE T\""},
      {{{"request", {{"method", "GET"}, {"url", "localhost"}}}}, "Invalid URL: relative URL without a base"},
  };
  // Each case must reject, with exactly its text as a JSON string; the dumped arguments say which
  // case failed.
  for (const auto& [args, text] : cases) {
    EXPECT_EQ(call(args), std::make_pair(false, json(text))) << args.dump();
  }
}

// The call shows what the reader accepts: a lower-case method, a null timeoutMs and a key it does
// not know. The server sends back the request body and the X-In value, so the reply proves both
// went out.
TEST(ExecuteHttpCommand, ResolvesWithTheResponseRecord) {
  TestServer server([](const ReceivedRequest& req) {
    return Reply{answer(201, "Created", req.body, "X-Seen: " + req.field("x-in").value_or("-") + "\r\n")};
  });
  const json args = {{"request",
                      {{"method", "post"},
                       {"url", server.url("/items")},
                       {"headers", {{{"name", "X-In"}, {"value", "1"}}}},
                       {"bodyBase64", "aGk="},
                       {"timeoutMs", nullptr},
                       {"disableRedirects", true},
                       {"unknownKey", 1}}}};
  auto [ok, value] = call(args);
  ASSERT_TRUE(ok) << value.dump();
  EXPECT_EQ(value["statusCode"], 201);
  EXPECT_EQ(value["status"], "201 Created");
  // Field names come back lower-cased, in the order the server wrote them, with the length field
  // that answer() adds last.
  EXPECT_EQ(value["headers"], json::parse(R"([{"name":"x-seen","value":"1"},{"name":"content-length","value":"2"}])"));
  // This is the request body unchanged, because the server echoes it.
  EXPECT_EQ(value["bodyBase64"], "aGk=");
  EXPECT_EQ(value["truncated"], false);
  EXPECT_TRUE(value["durationMs"].is_number_unsigned());
  // The record has exactly these six keys and nothing else.
  EXPECT_EQ(value.size(), 6u);
}

// Waits, a bounded while, until `done` holds; gives whether it does.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  // The loop polls every 20 ms. done() is checked once more after the deadline, so a condition met
  // at the last moment still counts.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(ExecuteHttpCommand, CallsWaitingOnTheNetworkLeaveQuickOnesQuick) {
  constexpr std::size_t slow_calls = 1000;
  // Each slow call holds a socket at both ends in this process; the runtime raises the soft limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Every slow call needs two descriptors, plus 512 to spare: for 1000 calls that is 2512. A lower
  // hard limit would make the test fail for reasons other than the code under test.
  if (files.rlim_max < 2 * slow_calls + 512) GTEST_SKIP() << "the hard limit on open files is " << files.rlim_max;

  // It is kept in an optional so that it can be destroyed partway through the test, which ends
  // every call still waiting on it.
  std::optional<SilentServer> silent(std::in_place);
  const std::string slow_url = silent->url();
  TestServer quick([](const ReceivedRequest&) { return Reply{answer(200, "OK", "quick")}; });
  // The mutex guards the list because the reply callbacks add to it while the test polls its size.
  struct Answers {
    std::mutex mutex;
    std::vector<std::pair<bool, json>> list;
    std::size_t size() {
      std::lock_guard lock(mutex);
      return list.size();
    }
  };
  auto slow_answers = std::make_shared<Answers>();  // outlives the test if it stops early
  // It is static so the pointer that each call keeps still points at something after the test
  // returns.
  static NoApp app;
  for (std::size_t i = 0; i < slow_calls; ++i) {
    // A ten-minute limit, so no slow call ends on its own time limit while the test runs.
    lib::Call slow{.name = "execute_http",
                   .args = json{{"request", {{"method", "GET"}, {"url", slow_url}, {"timeoutMs", 600'000}}}},
                   .reply = lib::Reply([slow_answers](bool ok, json value) {
                     std::lock_guard lock(slow_answers->mutex);
                     slow_answers->list.emplace_back(ok, std::move(value));
                   }),
                   .app = &app};
    // Dispatch only starts the call; its answer comes later, through the reply callback.
    ASSERT_TRUE(lib::dispatch_command(std::move(slow)));
  }
  // Waiting until the server has seen all 1000 requests makes sure every slow call is truly
  // waiting on the network before the quick call is timed.
  ASSERT_TRUE(eventually([&] { return silent->requests() == slow_calls; })) << silent->requests() << " requests in";
  // No waiting call holds a blocking-pool thread, so waiting on the network does not use up that
  // pool.
  EXPECT_EQ(lib::blocking_pool_stats().busy, 0u);

  // Answered (within dispatch_call's 30 s) while every slow call still waits for its answer.
  auto [ok, value] = call({{"request", {{"method", "GET"}, {"url", quick.url()}}}});
  ASSERT_TRUE(ok) << value.dump();
  // This is the base64 form of "quick", the body the quick server sends.
  EXPECT_EQ(value["bodyBase64"], "cXVpY2s=");
  EXPECT_EQ(call({{"request", {{"method", "GET"}, {"url", "http://[::1"}}}}),
            std::make_pair(false, json("Invalid URL: invalid IPv6 address")));
  // The quick answers came while no slow call had been answered yet.
  EXPECT_EQ(slow_answers->size(), 0u);

  // A server that goes away ends every call waiting on it.
  silent.reset();
  // Once the silent server is gone, every slow call must end, each with the same send error that
  // names its URL.
  ASSERT_TRUE(eventually([&] { return slow_answers->size() == slow_calls; })) << slow_answers->size() << " answered";
  const auto expected = std::make_pair(false, json("error sending request for url (" + slow_url + ")"));
  const auto& list = slow_answers->list;
  EXPECT_EQ(static_cast<std::size_t>(std::count(list.begin(), list.end(), expected)), slow_calls)
      << "for example " << list.front().second.dump();
}

// The buffer is 1 MiB, far beyond any small-string storage, so an equal data pointer shows the
// string was moved into the record and not copied.
TEST(ExecuteHttpCommand, TheResultRecordTakesTheBodyTextWithoutCopyingIt) {
  http_exec::HttpResponse response;
  response.status = "200 OK";
  response.body_base64.assign(1 << 20, 'A');
  const char* text = response.body_base64.data();
  const json record = http_exec::to_json(std::move(response));
  EXPECT_EQ(record["bodyBase64"].get_ref<const std::string&>().data(), text);
  // Even with most fields left at their defaults, the record has its six keys.
  EXPECT_EQ(record.size(), 6u);
}

}  // namespace
}  // namespace ombrelan::test
