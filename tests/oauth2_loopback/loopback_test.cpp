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
      {"http://127.0.0.1:8765/a/../b/%7e|%c3%bc", {"127.0.0.1", 8765, "/b/~|%C3%BC"}},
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

TEST(ComparablePath, MatchesAPathHoweverABrowserEscapesIt) {
  // The callback path as written, and the path Chromium requests for it.
  const std::pair<std::string, std::string> same[] = {
      {"/a|b", "/a%7Cb"},     {"/a^b", "/a%5Eb"},         {"/a`b", "/a%60b"},
      {"/a{b}", "/a%7Bb%7D"}, {"/a\"b<c>", "/a%22b%3Cc%3E"}, {"/a'[]!$&()*+,;=:@~", "/a'[]!$&()*+,;=:@~"},
      {"/a%7cb", "/a%7cb"},   {"/r\xC3\xBC" "ck x", "/r%C3%BCck%20x"}, {"/r%c3%bcck", "/r%c3%bcck"},
      {"/x/./y/../z", "/x/z"}, {"/a\\b", "/a/b"},         {"/a%zz%", "/a%zz%"},
      // Forms of the same path other clients may send.
      {"/a|b", "/a|b"},       {"/%63allback", "/callback"}, {"/r%C3%BCck", "/r%c3%bcck"},
  };
  for (const auto& [callback, requested] : same) {
    EXPECT_EQ(comparable_path(callback), comparable_path(requested)) << callback << " " << requested;
  }
  // Escapes that change what the path says stay apart from the character.
  const std::pair<std::string, std::string> different[] = {
      {"/a/b", "/a%2Fb"}, {"/a%3Fb", "/a?b"},     {"/a%23b", "/a#b"},   {"/a%25", "/a%"},
      {"/a%5Cb", "/a/b"}, {"/a%20b", "/a+b"},     {"/callback", "/Callback"}, {"/cb", "/cb/"},
  };
  for (const auto& [callback, requested] : different) {
    EXPECT_NE(comparable_path(callback), comparable_path(requested)) << callback << " " << requested;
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
