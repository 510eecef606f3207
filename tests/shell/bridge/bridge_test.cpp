// The bridge's host side without a window: reading the page's calls, checking the calling page and
// routing to the dispatcher or to the shell's services.
#include "shell/bridge/bridge.h"
#include "shell/scheme/scheme.h"
#include "shell/services/service_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ombrelan::shell {
namespace {

using json = nlohmann::ordered_json;

// A Page with a fixed window label and URL, so routing can be tested without a window. Whether it
// counts as the app's page is decided by is_app_url on that URL alone. Callbacks are dropped, and
// there is no GTK window or web view.
class FakePage final : public Page {
 public:
  FakePage(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}
  const std::string& window_label() const override { return label_; }
  std::string url() const override { return url_; }
  bool is_app_page() const override { return is_app_url(url_); }
  void run_callback(std::uint32_t, json) override {}
  GtkWindow* gtk_window() override { return nullptr; }
  WebKitWebView* web_view() override { return nullptr; }

 private:
  std::string label_;
  std::string url_;
};

// Captures what a route replies. value stays empty until the Reply's callback runs, so a test can
// tell "no answer at all" from an error answer.
struct Answer {
  std::optional<std::pair<bool, json>> value;
  lib::Reply reply() {
    // The callback captures this, so the Answer must outlive every use of the Reply it hands out.
    return lib::Reply([this](bool ok, json v) { value = {ok, std::move(v)}; });
  }
};

TEST(Bridge, ReadsTheCallsThePageSends) {
  // The unknown "extra" key is ignored, and args keeps its JSON object as sent.
  auto call = parse_bridge_request(R"({"id":7,"cmd":"execute_http","args":{"request":{}},"extra":1})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7U);
  EXPECT_EQ(call->cmd, "execute_http");
  EXPECT_EQ(std::get<json>(call->args), json({{"request", json::object()}}));

  // A "bytes" field puts the arguments in the RawBytes alternative instead of JSON, holding the
  // decoded bytes.
  auto bytes = parse_bridge_request(R"({"id":1,"cmd":"x","bytes":"AAEC"})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<lib::RawBytes>(bytes->args), (lib::RawBytes{0, 1, 2}));

  // With neither args nor bytes present, args defaults to an empty JSON object rather than
  // failing.
  auto no_args = parse_bridge_request(R"({"id":1,"cmd":"folder_sync_device_name"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(std::get<json>(no_args->args), json::object());

  // Each case is rejected: empty or broken text, a non-object, a missing id, a negative id, a
  // non-string cmd, a malformed bytes value and a non-string bytes value.
  for (const char* bad : {"", "[]", "{", R"({"cmd":"x"})", R"({"id":-1,"cmd":"x"})", R"({"id":1,"cmd":5})",
                          R"({"id":1,"cmd":"x","bytes":"A"})", R"({"id":1,"cmd":"x","bytes":3})"}) {
    EXPECT_FALSE(parse_bridge_request(bad)) << bad;
  }
  // The reply text the page receives is one object holding the call's id, the ok flag and the
  // value.
  EXPECT_EQ(json::parse(bridge_reply_text(3, false, "no")), json({{"id", 3}, {"ok", false}, {"value", "no"}}));
}

TEST(Bridge, ABigReplyIsWrittenAtItsFinalSize) {
  // A 20 MiB answer's text grown by doubling would be a fresh mapping of twice its size on every call.
  const json result = {{"statusCode", 200}, {"bodyBase64", std::string(27'962'028, 'Q')}, {"note", "\"tab\t\""}};
  // The value mixes a very long string with quotes and a tab, so sizing must count the escaped
  // length, not the raw one.
  const std::string text = bridge_reply_text(9, true, result);
  // Capacity equal to size shows the text was reserved once at its final length instead of grown
  // as it was written.
  EXPECT_EQ(text.capacity(), text.size());
  EXPECT_EQ(json::parse(text), json({{"id", 9}, {"ok", true}, {"value", result}}));
}

TEST(Bridge, CallsWithArgumentsNestedTooDeepStillGetAnAnswer) {
  // nested(n) gives n opening brackets followed by n closing ones, so nested(2) is "[[]]".
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The arguments get 128 levels of their own, below the message.
  auto under = parse_bridge_request(R"({"id":2,"cmd":"execute_http","args":{"x":)" + nested(127) + "}}");
  ASSERT_TRUE(under);
  EXPECT_TRUE(std::holds_alternative<json>(under->args));

  struct Case {
    std::string args;
    std::string key;
  };
  // Each case goes over the limit. key names the top-level args key that holds the too-deep value,
  // and is empty when args itself is the deep value.
  const Case cases[] = {
      {R"({"x":)" + nested(128) + "}", "x"},
      {R"({"request":{},"x":)" + nested(1000000) + "}", "x"},
      {nested(1000000), ""},
  };
  for (const auto& c : cases) {
    // args comes before cmd here, so the parser must still read cmd after meeting a too-deep
    // value.
    auto call = parse_bridge_request(R"({"id":2,"args":)" + c.args + R"(,"cmd":"execute_http"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 2U);
    EXPECT_EQ(call->cmd, "execute_http");
    // The call is not rejected outright: TooDeepArgs carries the offending key, so a route can
    // still answer the page with an error.
    ASSERT_TRUE(std::holds_alternative<lib::TooDeepArgs>(call->args));
    EXPECT_EQ(std::get<lib::TooDeepArgs>(call->args).key, c.key);
  }
  // Outside the arguments, a value too deep is only left out.
  auto beside = parse_bridge_request(R"({"id":2,"cmd":"x","junk":)" + nested(1000000) + R"(,"args":{"a":1}})");
  ASSERT_TRUE(beside);
  EXPECT_EQ(std::get<json>(beside->args), json({{"a", 1}}));
}

TEST(Bridge, TellsTheAppsPagesFromOthers) {
  // The localhost host under the app scheme is accepted with or without a path, query or fragment.
  for (const char* url : {"ombrelan-app://localhost/", "ombrelan-app://localhost", "ombrelan-app://localhost/x?y#z"}) {
    EXPECT_TRUE(is_app_url(url)) << url;
  }
  // Lookalike hosts, a userinfo prefix, other schemes, about and data URLs, another host and the
  // empty string are all refused.
  for (const char* url : {"ombrelan-app://localhost.evil/", "ombrelan-app://localhost@evil/", "https://localhost/",
                          "about:blank", "data:text/html,x", "ombrelan-app://other/", ""}) {
    EXPECT_FALSE(is_app_url(url)) << url;
  }
  // index.html maps to the root of the app origin. Other paths are joined after a single slash,
  // and a leading slash is not doubled.
  EXPECT_EQ(app_page_url("index.html"), "ombrelan-app://localhost/");
  EXPECT_EQ(app_page_url("/other.html"), "ombrelan-app://localhost/other.html");
}

class Routing : public testing::Test {
 protected:
  void SetUp() override {
    // The dispatcher claims only execute_http, recording it and resolving null. Returning false
    // for any other name makes the router report the command as not found.
    routes.dispatch = [this](lib::Call&& call) {
      if (call.name != "execute_http") return false;
      dispatched.push_back(call.name);
      call.reply.resolve(nullptr);
      return true;
    };
    routes.services = &registry;
    // Records service, command and the calling page's window label, so tests can see which page
    // reached the handler.
    registry.add("app", "version", [this](ServiceCall call) {
      served.push_back(call.service + "/" + call.command + "/" + call.page->window_label());
      call.reply.resolve("0.1.0");
    });
    // A missing x makes reader().text throw before this handler's own CommandError is built. The
    // router reports that as invalid args naming the key.
    registry.add("app", "name", [](ServiceCall call) { throw lib::CommandError("no " + call.reader().text("x")); });
  }

  // Routes one request with id 1 and returns what the reply delivered, or nothing if no reply was
  // called.
  std::optional<std::pair<bool, json>> send(const std::string& cmd, const std::shared_ptr<Page>& page,
                                            json args = json::object()) {
    Answer answer;
    route_bridge_request(BridgeRequest{.id = 1, .cmd = cmd, .args = std::move(args)}, answer.reply(), page, routes);
    return answer.value;
  }

  ServiceRegistry registry;
  BridgeRoutes routes;
  std::vector<std::string> dispatched;
  std::vector<std::string> served;
  // An app-scheme page in the window labelled main, which these tests expect to be allowed.
  std::shared_ptr<Page> app_page = std::make_shared<FakePage>("main", "ombrelan-app://localhost/workspaces");
};

TEST_F(Routing, CommandsAndServicesFromTheAppsPage) {
  // execute_http goes to the dispatcher. nope is declined by the dispatcher and reported as not
  // found.
  EXPECT_EQ(send("execute_http", app_page), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(send("nope", app_page), std::make_pair(false, json("Command nope not found")));
  // Names of the form plugin:service|command go to the registry instead of the dispatcher.
  EXPECT_EQ(send("plugin:app|version", app_page), std::make_pair(true, json("0.1.0")));
  EXPECT_EQ(send("plugin:app|name", app_page),
            std::make_pair(false, json("invalid args `x` for command `plugin:app|name`: command plugin:app|name missing "
                                       "required key x")));
  // Allowed by the permission set but served by no service (yet).
  EXPECT_EQ(send("plugin:app|identifier", app_page), std::make_pair(false, json("Command plugin:app|identifier not found")));
  // An unknown service is stopped by the permission check before any lookup, which gives a
  // different message from a known but unserved command.
  EXPECT_EQ(send("plugin:nope|x", app_page), std::make_pair(false, json("Command plugin:nope|x not allowed by ACL")));
  // Only the successful calls reached a handler. Every error came from the router itself.
  EXPECT_EQ(dispatched, std::vector<std::string>{"execute_http"});
  EXPECT_EQ(served, std::vector<std::string>{"app/version/main"});
}

TEST_F(Routing, ServicesRefuseArgumentsNestedTooDeepEvenWhereTheyReadNone) {
  // 200 levels is over the 128 allowed.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ignored":)" + deep + "}",
       "invalid args `ignored` for command `plugin:app|version`: the value is nested more than 128 levels deep"},
      {deep, "invalid args for command `plugin:app|version`: the arguments are nested more than 128 levels deep"},
  };
  for (const auto& [args, text] : cases) {
    auto request = parse_bridge_request(R"({"id":1,"cmd":"plugin:app|version","args":)" + args + "}");
    ASSERT_TRUE(request);
    Answer answer;
    // The parsed request is routed as it is, so the TooDeepArgs value reaches the router. The
    // service is refused before its handler runs, even though version reads no arguments.
    route_bridge_request(std::move(*request), answer.reply(), app_page, routes);
    EXPECT_EQ(answer.value, std::make_pair(false, json(text)));
  }
  EXPECT_TRUE(served.empty());
}

TEST_F(Routing, NothingFromOtherPagesOrWindows) {
  // Same window label as the app page but a foreign URL: dispatcher commands and services alike
  // get foreign_page_text.
  auto elsewhere = std::make_shared<FakePage>("main", "https://example.com/");
  EXPECT_EQ(send("execute_http", elsewhere), std::make_pair(false, json(foreign_page_text)));
  EXPECT_EQ(send("plugin:app|version", elsewhere), std::make_pair(false, json(foreign_page_text)));
  // An app URL in a window labelled popup passes the URL check, but the permission check refuses
  // the service for that window.
  auto other_window = std::make_shared<FakePage>("popup", "ombrelan-app://localhost/");
  EXPECT_EQ(send("plugin:app|version", other_window),
            std::make_pair(false, json("Command plugin:app|version not allowed by ACL")));
  EXPECT_TRUE(dispatched.empty());
  EXPECT_TRUE(served.empty());
}

TEST(ServiceRegistry, NamesAndDuplicates) {
  // The text after the plugin: prefix is split at the bar into service and command.
  EXPECT_EQ(split_service_call_name("plugin:deep-link|get_current"),
            std::make_pair(std::string("deep-link"), std::string("get_current")));
  // Each case lacks the service, the command, the bar, or the exact lowercase prefix.
  for (const char* bad : {"plugin:", "plugin:app", "plugin:|x", "plugin:app|", "app|version", "Plugin:app|x"}) {
    EXPECT_FALSE(split_service_call_name(bad)) << bad;
  }
  ServiceRegistry registry;
  registry.add("app", "version", [](ServiceCall) {});
  EXPECT_TRUE(registry.contains("app", "version"));
  // A second add for the same pair throws instead of replacing the first handler.
  EXPECT_THROW(registry.add("app", "version", [](ServiceCall) {}), std::logic_error);
}

}  // namespace
}  // namespace ombrelan::shell
