// The URL parser against Node's URL (another implementation of the same standard) over a generated
// corpus of tricky inputs: both give the same href, or both fail.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "common/url.h"
#include "common/url_internal.h"

namespace ombrelan::common {
namespace {

using json = nlohmann::ordered_json;

struct Case {
  std::string input;
  std::optional<std::string> base;
};

// Node 20's URL follows an older edition of the standard in two places where the web-platform data
// (and this parser) have moved on, so the corpus leaves them out: "^" in a path is percent-encoded
// now, and a path of a non-special URL with a host that ends in ".." keeps its "/" ("sc://h/.." is
// "sc://h/"; Node gives "sc://h").
bool provokes_known_node_difference(std::string_view url) {
  const auto path_end = url.find_first_of("?#");
  const std::string_view before_query = url.substr(0, path_end);
  const bool special = url.starts_with("http") || url.starts_with("HTTP") || url.starts_with("ws") ||
                       url.starts_with("ftp") || url.starts_with("file");
  return before_query.find('^') != std::string_view::npos ||
         (!special && (before_query.ends_with("/..") || before_query.ends_with("/%2e%2E")));
}

std::vector<Case> generate_corpus() {
  const std::vector<std::string> schemes = {"http://", "https://", "HTTP://", "ws://", "ftp://", "file://",
                                            "sc://", "http:", "http:/", "http:\\\\", "https:///", ""};
  const std::vector<std::string> userinfos = {"", "user@", "user:pa ss@", "@", ":@", "a:b:c@", "a@b@",
                                              "%zz@", "\xC3\xBC:\xE2\x82\xAC@"};
  const std::vector<std::string> hosts = {
      "example.com", "EXAMPLE.COM.", "127.0.0.1", "127.1", "0x7f.1", "0177.0.0.1", "4294967295",
      "4294967296", "1.2.3.4.", "1.2.3.4..", "09", "0x", "1.2.3.08", "[::1]", "[0:0:0:0:0:0:0:1]",
      "[::ffff:192.168.0.1]", "[1::2:0:0:3]", "[::1.2.3]", "[fe80::1%25eth0]", "[::", "::1",
      "B\xC3\xBC" "cher.de", "xn--bcher-kva.de", "XN--BCHER-KVA.de", "xn--", "fa\xC3\x9F.de",
      "\xCF\x82.gr", "\xEF\xBC\xA1\xEF\xBC\xA2.com", "a\xE3\x80\x82" "b", "a\xC2\xAD" "b",
      "ex%41mple.com", "ex%2Eample", "%31.%32.%33.%34", "a%20b", "a b", "a<b", "a^b", "a|b", "a%b",
      "", "localhost", "LOCALHOST", "a..b", ".", "..", "-a-.com", "a_b.com", "xn--a.com",
      "\xE2\x80\x8D.com"};
  const std::vector<std::string> ports = {"", ":", ":80", ":443", ":0", ":65535", ":65536", ":08080",
                                          ":8a", ": 80", ":+80", ":99999999999999999999"};
  const std::vector<std::string> paths = {
      "", "/", "/a/b/c", "/a/./b/../c", "/a/%2e%2E/b", "/..", "/../../x", "/a/..", "\\a\\b", "/a b/%zz",
      "/\xC3\xA9/\xE2\x82\xAC", "/C|/x", "/C:/../..", "//x", "/a?b", "/{}`|\"<>", "/%2e./%2E", "/.//",
      "/a\t/b\n/c"};
  const std::vector<std::string> tails = {"", "?", "?a=1&b=%20 c", "?'\"<>#f", "#", "#a b`c",
                                          "?q#f#g", "?\xC3\xA9#\xC3\xA9"};
  std::vector<Case> corpus;
  std::mt19937 random(20261213);
  const auto pick = [&](const std::vector<std::string>& list) -> const std::string& {
    return list[random() % list.size()];
  };
  while (corpus.size() < 6000) {
    auto url = pick(schemes) + pick(userinfos) + pick(hosts) + pick(ports) + pick(paths) + pick(tails);
    if (!provokes_known_node_difference(url)) corpus.push_back({std::move(url), std::nullopt});
  }
  // Every host with every scheme kind, so each host form is seen plainly.
  for (const auto& host : hosts) {
    for (const std::string scheme : {"http://", "sc://", "file://"}) corpus.push_back({scheme + host + "/", std::nullopt});
  }
  // Relative references against bases.
  const std::vector<std::string> bases = {"http://h/a/b?q#f", "file:///C:/a/b", "sc://h/a/b",
                                          "sc:opaque", "about:blank", "https://u:p@h:1/"};
  const std::vector<std::string> relatives = {
      "", "x", "./x", "../x", "../../../../x", "/x", "//y/z", "\\\\y\\z", "?n", "#n", "..", ".", "x/..",
      "C|", "/C|/x", "file:x", "http:x", "http:/x", "sc:x", "  ../x  ", "%2e%2e/x", "\\x", "//", "///x",
      "//:1", "//@h"};
  for (const auto& base : bases) {
    for (const auto& relative : relatives) {
      if (!base.starts_with("sc:") || !provokes_known_node_difference("sc://h/" + relative)) {
        corpus.push_back({relative, base});
      }
    }
  }
  // Random bytes of the significant characters spliced into valid URLs.
  const std::string significant = "/\\?#@:[].%25 \t\n\x01\x7f|<>~xX0";
  for (int i = 0; i < 3000; ++i) {
    std::string url = "http://user:pw@example.com:8080/p/q?s#f";
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const auto at = random() % (url.size() + 1);
      url.insert(url.begin() + static_cast<std::ptrdiff_t>(at), significant[random() % significant.size()]);
    }
    corpus.push_back({url, std::nullopt});
  }
  return corpus;
}

std::optional<json> node_hrefs(const std::vector<Case>& corpus) {
  json request = json::array();
  for (const auto& c : corpus) request.push_back({c.input, c.base ? json(*c.base) : json(nullptr)});
  const auto dir = std::filesystem::temp_directory_path();
  const auto in_path = dir / ("url_differential_" + std::to_string(::getpid()) + ".json");
  std::ofstream(in_path) << request.dump();
  const std::string command = "node " + std::string(OMBRELAN_NODE_SCRIPT) + " < " + in_path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[65536];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  std::filesystem::remove(in_path);
  if (status != 0) return std::nullopt;
  return json::parse(output, nullptr, false);
}

TEST(UrlDifferential, SameHrefAsNode) {
  const auto corpus = generate_corpus();
  const auto expected = node_hrefs(corpus);
  ASSERT_TRUE(expected && expected->is_array() && expected->size() == corpus.size())
      << "could not run Node (needed for this test)";
  std::size_t differences = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto& c = corpus[i];
    const auto parsed = c.base ? parse_url(c.input, *c.base) : parse_url(c.input);
    const std::optional<std::string> ours = parsed.url ? std::optional(parsed.url->href()) : std::nullopt;
    const auto& theirs = (*expected)[i];
    const std::optional<std::string> node = theirs.is_string() ? std::optional(theirs.get<std::string>()) : std::nullopt;
    if (ours != node && ++differences <= 40) {
      ADD_FAILURE() << "input " << json(c.input).dump() << " base " << (c.base ? json(*c.base).dump() : "none")
                    << "\n  ours: " << (ours ? *ours : "failure (" + std::string(describe(parsed.error)) + ")")
                    << "\n  node: " << (node ? *node : "failure");
    }
  }
  EXPECT_EQ(differences, 0u) << "of " << corpus.size() << " inputs";
}

// The quick route for common absolute URLs gives what the full parser gives.
TEST(UrlDifferential, QuickRouteAgreesWithTheFullParser) {
  for (const auto& c : generate_corpus()) {
    const auto quick = parse_url(c.input);
    const auto full = url_detail::parse_url_full(c.input);
    ASSERT_EQ(quick.url.has_value(), full.url.has_value()) << c.input;
    if (quick.url) {
      EXPECT_EQ(*quick.url, *full.url) << c.input;
    } else {
      EXPECT_EQ(quick.error, full.error) << c.input;
    }
  }
}

}  // namespace
}  // namespace ombrelan::common
