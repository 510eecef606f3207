#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/url.h"
#include "common/url_internal.h"

namespace ombrelan::common {
namespace {

using json = nlohmann::ordered_json;

// The public URL test data is read in place; without its folder the tests over it are skipped.
bool have_testdata() { return std::filesystem::is_directory(OMBRELAN_TESTDATA_DIR); }
constexpr const char* kNoTestdata = "public conformance data not found at " OMBRELAN_TESTDATA_DIR;

json load_testdata(const std::string& name) {
  const std::string path = std::string(OMBRELAN_TESTDATA_DIR) + "/url/" + name;
  std::ifstream file(path);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    return json::array();
  }
  return json::parse(file);
}

std::string describe_case(const json& test) {
  std::ostringstream out;
  out << "input " << test["input"].dump() << " base " << test["base"].dump();
  return out.str();
}

// Every case of the web-platform URL test data: the parts of the result, or a failure.
TEST(UrlStandard, WebPlatformTestData) {
  if (!have_testdata()) GTEST_SKIP() << kNoTestdata;
  const json data = load_testdata("urltestdata.json");
  std::size_t cases = 0, passed = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;  // comments
    ++cases;
    const std::string input = test["input"];
    const std::string base = test["base"].is_string() ? test["base"].get<std::string>() : "";
    SCOPED_TRACE(describe_case(test));
    const auto parsed = test["base"].is_string() ? parse_url(input, base) : parse_url(input);
    if (!test["base"].is_string()) {
      const auto full = url_detail::parse_url_full(input);
      EXPECT_EQ(parsed.url, full.url) << "the quick route and the full parser disagree";
    }
    if (test.value("failure", false)) {
      EXPECT_FALSE(parsed.url) << "parsed as " << parsed.url->href();
      if (!parsed.url) ++passed;
      continue;
    }
    if (!parsed.url) {
      ADD_FAILURE() << "failed with " << describe(parsed.error);
      continue;
    }
    const Url& url = *parsed.url;
    const std::pair<const char*, std::string> parts[] = {
        {"href", url.href()},          {"protocol", url.protocol()},
        {"username", std::string(url.username())}, {"password", std::string(url.password())},
        {"host", url.host()},          {"hostname", std::string(url.hostname())},
        {"port", url.port()},          {"pathname", std::string(url.pathname())},
        {"search", url.search()},      {"hash", url.hash()},
        {"origin", test.contains("origin") ? url.origin() : ""},
    };
    bool all = true;
    for (const auto& [key, value] : parts) {
      if (!test.contains(key)) continue;
      EXPECT_EQ(value, test[key].get<std::string>()) << key;
      all = all && value == test[key].get<std::string>();
    }
    if (all) ++passed;
  }
  EXPECT_EQ(passed, cases);
  std::cout << "urltestdata.json: " << passed << " of " << cases << " cases pass\n";
}

// The setters of the web-platform data: each applies a value to a parsed URL and checks the parts.
TEST(UrlStandard, WebPlatformSetters) {
  if (!have_testdata()) GTEST_SKIP() << kNoTestdata;
  const json data = load_testdata("setters_tests.json");
  using Setter = bool (Url::*)(std::string_view);
  const std::map<std::string, Setter> setters = {
      {"protocol", &Url::set_protocol}, {"username", &Url::set_username}, {"password", &Url::set_password},
      {"host", &Url::set_host},         {"hostname", &Url::set_hostname}, {"port", &Url::set_port},
      {"pathname", &Url::set_pathname}, {"search", &Url::set_search},     {"hash", &Url::set_hash},
      {"href", &Url::set_href},
  };
  for (const auto& [attribute, tests] : data.items()) {
    if (attribute == "comment") continue;
    const auto setter = setters.at(attribute);
    for (const auto& test : tests) {
      SCOPED_TRACE(attribute + " of " + test["href"].dump() + " to " + test["new_value"].dump());
      auto parsed = parse_url(test["href"].get<std::string>());
      ASSERT_TRUE(parsed.url);
      Url url = *parsed.url;
      (url.*setter)(test["new_value"].get<std::string>());
      for (const auto& [key, expected] : test["expected"].items()) {
        std::string actual;
        if (key == "href") actual = url.href();
        else if (key == "protocol") actual = url.protocol();
        else if (key == "username") actual = url.username();
        else if (key == "password") actual = url.password();
        else if (key == "host") actual = url.host();
        else if (key == "hostname") actual = url.hostname();
        else if (key == "port") actual = url.port();
        else if (key == "pathname") actual = url.pathname();
        else if (key == "search") actual = url.search();
        else if (key == "hash") actual = url.hash();
        else continue;
        EXPECT_EQ(actual, expected.get<std::string>()) << key;
      }
    }
  }
}

TEST(Url, FailuresCarryTheirDescription) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"localhost", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/a/b", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://user:pass@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://example.com:99999999999999999999/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://[::1]x/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://%00/", "invalid domain character"},
      {"sc://a b/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://\xC2\xAD/", "invalid international domain name"},  // maps to nothing
  };
  for (const auto& [input, text] : cases) {
    const auto parsed = parse_url(input);
    EXPECT_FALSE(parsed.url) << input;
    EXPECT_EQ(describe(parsed.error), text) << input;
  }
  const auto relative = parse_url("a", "mailto:someone@example.com");
  EXPECT_EQ(describe(relative.error), "relative URL with a cannot-be-a-base base");
  const auto bad_base = parse_url("a", "http://[");
  EXPECT_EQ(describe(bad_base.error), "invalid IPv6 address");
  EXPECT_EQ(describe(UrlError::set_host_on_cannot_be_a_base_url),
            "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set");
  EXPECT_EQ(describe(UrlError::overflow), "URLs more than 4 GB are not supported");
}

TEST(Url, PartsAnHttpClientNeeds) {
  const auto parsed = parse_url("  HTTPS://User:p%40ss@EXAMPLE.com:443/a/./b/../c?x=1&y=%20#frag \n");
  ASSERT_TRUE(parsed.url);
  const Url& url = *parsed.url;
  EXPECT_EQ(url.href(), "https://User:p%40ss@example.com/a/c?x=1&y=%20#frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.host_kind(), HostKind::domain);
  EXPECT_EQ(url.port_number(), std::nullopt);
  EXPECT_EQ(url.port_or_default(), 443);
  EXPECT_EQ(url.path_and_query(), "/a/c?x=1&y=%20");
  EXPECT_EQ(url.origin(), "https://example.com");

  const auto ipv6 = parse_url("http://[0:0::1]:8080");
  ASSERT_TRUE(ipv6.url);
  EXPECT_EQ(ipv6.url->hostname(), "[::1]");
  EXPECT_EQ(ipv6.url->host_kind(), HostKind::ipv6);
  EXPECT_EQ(ipv6.url->port_or_default(), 8080);
  EXPECT_EQ(ipv6.url->path_and_query(), "/");

  const auto idn = parse_url("http://B\xC3\xBC" "cher.example/");
  ASSERT_TRUE(idn.url);
  EXPECT_EQ(idn.url->hostname(), "xn--bcher-kva.example");
  EXPECT_EQ(parse_url("ftp://x/").url->port_or_default(), 21);
  EXPECT_EQ(parse_url("sc://x/").url->port_or_default(), std::nullopt);
}

TEST(Url, SetHostOnAnOpaquePathIsRefused) {
  auto url = *parse_url("mailto:someone@example.com").url;
  EXPECT_FALSE(url.set_host("example.com"));
  EXPECT_EQ(url.href(), "mailto:someone@example.com");
}

}  // namespace
}  // namespace ombrelan::common
