// The command `execute_http` as the page calls it: through the dispatcher, JSON in and out.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "http_exec/peer.h"
#include "lib/dispatch.h"

namespace ombrelan::test {
namespace {

using json = nlohmann::ordered_json;

class NoApp final : public lib::AppHandle {
 public:
  std::optional<std::string> open_url(const std::string&) override { return "no opener here"; }
};

// Runs one `execute_http` call and gives (resolved?, value).
std::pair<bool, json> call(json args) {
  static NoApp app;
  auto answer = std::make_shared<std::promise<std::pair<bool, json>>>();
  auto future = answer->get_future();
  lib::Call c{.name = "execute_http",
              .args = std::move(args),
              .reply = lib::Reply([answer](bool ok, json value) { answer->set_value({ok, std::move(value)}); }),
              .app = &app};
  EXPECT_TRUE(lib::dispatch_command(std::move(c)));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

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
  for (const auto& [args, text] : cases) {
    EXPECT_EQ(call(args), std::make_pair(false, json(text))) << args.dump();
  }
}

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
  EXPECT_EQ(value["headers"], json::parse(R"([{"name":"x-seen","value":"1"},{"name":"content-length","value":"2"}])"));
  EXPECT_EQ(value["bodyBase64"], "aGk=");
  EXPECT_EQ(value["truncated"], false);
  EXPECT_TRUE(value["durationMs"].is_number_unsigned());
  EXPECT_EQ(value.size(), 6u);
}

}  // namespace
}  // namespace ombrelan::test
