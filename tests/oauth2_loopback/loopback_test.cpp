// Reading the callback URL, the browser's request line and its query parameters.

#include <gtest/gtest.h>

#include "oauth2_loopback/loopback.h"

namespace ombrelan::oauth2_loopback {
namespace {

TEST(ParseLoopback, AcceptsLoopbackHostsWithAPort) {
  const std::pair<std::string, Loopback> cases[] = {
      {"http://127.0.0.1:8765/callback", {"127.0.0.1", 8765, "/callback"}},
      {"http://localhost:8765/cb", {"localhost", 8765, "/cb"}},
      {"http://LOCALHOST:8765/cb", {"localhost", 8765, "/cb"}},
      {"http://[::1]:9000/", {"::1", 9000, "/"}},
      {"http://[::1]:9000", {"::1", 9000, "/"}},
      {"http://127.0.0.1:+8765/a/b?x=1#frag", {"127.0.0.1", 8765, "/a/b"}},
      {"http://127.0.0.1:65535", {"127.0.0.1", 65535, "/"}},
      // The path as the browser will request it.
      {"http://127.0.0.1:8765/r\xC3\xBC" "ck x", {"127.0.0.1", 8765, "/r%C3%BCck%20x"}},
      {"http://127.0.0.1:8765/a/../b/%7e", {"127.0.0.1", 8765, "/b/%7e"}},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(parse_loopback(url), expected) << url;
  }
}

TEST(ParseLoopback, RefusesEverythingElse) {
  const char* cases[] = {
      "https://127.0.0.1:8765/callback", "HTTP://127.0.0.1:8765/callback", " http://127.0.0.1:8765/x",
      "http://127.0.0.1/callback",       "http://127.0.0.1:/x",             "http://127.0.0.1:0/x",
      "http://127.0.0.1:65536/x",        "http://127.0.0.1:-1/x",           "http://127.0.0.1:+/x",
      "http://127.0.0.1:87a/x",          "http://192.168.1.2:8765/x",       "http://user@127.0.0.1:8765/x",
      "http://[::1]/x",                  "http://[::2]:8765/x",             "http://127.0.0.1:99999999999999999999/",
      "http://127.0.0.1.example:8765/",  "",
      "http://127.0.0.1:8765?x=1",  // the authority runs up to the first "/"
  };
  for (const char* url : cases) {
    EXPECT_EQ(parse_loopback(url), std::nullopt) << url;
  }
}

TEST(SerialisedPath, WritesARequestPathAsTheUrlStandardDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/r%C3%BCck", "/r%C3%BCck"}, {"/r\xC3\xBC" "ck", "/r%C3%BCck"}, {"/%63allback", "/%63allback"},
      {"/a\\b/./c", "/a/b/c"},      {"//cb", "//cb"},                 {"/{x}\"", "/%7Bx%7D%22"},
      {"*", "*"},                   {"http://127.0.0.1:1/cb", "http://127.0.0.1:1/cb"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(serialised_path(path), expected) << path;
  }
}

TEST(BindAddress, LocalhostIsServedOnIpv4) {
  EXPECT_EQ(bind_address({"127.0.0.1", 8765, "/"}), "127.0.0.1:8765");
  EXPECT_EQ(bind_address({"localhost", 8765, "/"}), "127.0.0.1:8765");
  EXPECT_EQ(bind_address({"::1", 9000, "/"}), "[::1]:9000");
}

TEST(ParseRequestTarget, ReadsGetRequestsOnly) {
  using Target = std::optional<std::pair<std::string, QueryParams>>;
  const std::pair<std::string, Target> cases[] = {
      {"GET /callback?code=abc&state=x%2By HTTP/1.1\r\nHost: a\r\n\r\n",
       std::make_pair("/callback", QueryParams{{"code", "abc"}, {"state", "x+y"}})},
      {"GET /cb\r\n\r\n", std::make_pair("/cb", QueryParams{})},
      {"GET  \t/cb?   HTTP/1.1", std::make_pair("/cb", QueryParams{})},
      {"GET /callback/?code=1 HTTP/1.1", std::make_pair("/callback/", QueryParams{{"code", "1"}})},
      {"GET\xC2\xA0/cb HTTP/1.1", std::make_pair("/cb", QueryParams{})},
      {"GET /?a=1&a=2&&b HTTP/1.1", std::make_pair("/", QueryParams{{"a", "2"}, {"b", ""}})},
      {"GET /?=v&n= HTTP/1.1", std::make_pair("/", QueryParams{{"", "v"}, {"n", ""}})},
      {"POST /callback HTTP/1.1\r\n", std::nullopt},
      {"get /callback HTTP/1.1\r\n", std::nullopt},
      {"GET\r\nHost: /callback\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [head, expected] : cases) {
    EXPECT_EQ(parse_request_target(head), expected) << head;
  }
}

TEST(PercentDecode, DecodesBytesAndRepairsUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b+c", "a b c"},      {"%zz%4", "%zz%4"},        {"%C3%A9", "\xC3\xA9"}, {"%c3%a9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},   {"100%", "100%"},          {"%2", "%2"},           {"%2B%26%3D", "+&="},
      {"\xFF" "a", "\xEF\xBF\xBD" "a"}, {"%00", std::string(1, '\0')},
  };
  for (const auto& [piece, expected] : cases) {
    EXPECT_EQ(percent_decode(piece), expected) << piece;
  }
}

}  // namespace
}  // namespace ombrelan::oauth2_loopback
