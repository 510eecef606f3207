// The command `execute_http` as the page calls it: through the dispatcher, JSON in and out.

#include <gtest/gtest.h>

#include "http_exec/peer.h"
#include "http_exec/records_json.h"
#include "support/dispatch_call.h"

namespace ombrelan::test {
namespace {

using json = nlohmann::ordered_json;

// Runs one `execute_http` call and gives (resolved?, value).
std::pair<bool, json> call(json args) { return dispatch_call("execute_http", std::move(args)); }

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

TEST(ExecuteHttpCommand, TheResultRecordTakesTheBodyTextWithoutCopyingIt) {
  http_exec::HttpResponse response;
  response.status = "200 OK";
  response.body_base64.assign(1 << 20, 'A');
  const char* text = response.body_base64.data();
  const json record = http_exec::to_json(std::move(response));
  EXPECT_EQ(record["bodyBase64"].get_ref<const std::string&>().data(), text);
  EXPECT_EQ(record.size(), 6u);
}

}  // namespace
}  // namespace ombrelan::test
