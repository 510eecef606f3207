// Proxy choice from the environment, and the texts of client failures.

#include <gtest/gtest.h>

#include <map>

#include "common/url.h"
#include "http_exec/error.h"
#include "http_exec/proxy.h"

namespace ombrelan::http_exec {
namespace {

// Each case gives a fake environment, a target URL, the expected proxy URL (nullopt for a direct
// connection) and the variable expected to be reported as bad. The expected URLs show a missing
// scheme taken as http, and a default port added per scheme: 80 for http, 443 for https, 1080 for
// socks5h.
TEST(ChooseProxy, FollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string target;
    std::optional<std::string> proxy;
    // Empty means no variable is reported.
    std::string bad_variable = "";
  };
  // Lowercase http_proxy beats HTTP_PROXY, HTTP_PROXY is not used for https targets, and an empty
  // HTTP_PROXY falls through to ALL_PROXY.
  const Case cases[] = {
      {{}, "http://api.example.com/", std::nullopt},
      {{{"HTTP_PROXY", "http://p:3128"}}, "http://api.example.com/", "http://p:3128"},
      {{{"http_proxy", "p:3128"}, {"HTTP_PROXY", "q:1"}}, "http://a.example/", "http://p:3128"},
      {{{"HTTP_PROXY", "http://p:3128"}}, "https://a.example/", std::nullopt},
      {{{"HTTPS_PROXY", "https://user:pa%40ss@p"}}, "https://a.example/", "https://user:pa%40ss@p:443"},
      {{{"ALL_PROXY", "socks5h://p"}}, "https://a.example/", "socks5h://p:1080"},
      {{{"HTTP_PROXY", ""}, {"ALL_PROXY", "http://p"}}, "http://a.example/", "http://p:80"},
      // Loopback never goes through a proxy.
      {{{"ALL_PROXY", "http://p"}}, "http://localhost:8080/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}}, "http://api.localhost/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}}, "http://127.4.5.6/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}}, "http://[::1]:1/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}}, "http://[::ffff:127.0.0.1]/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}}, "http://128.0.0.1/", "http://p:80"},
      // One final dot names the same host.
      {{{"ALL_PROXY", "http://p"}}, "http://localhost.:8080/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}}, "http://a.localhost./", std::nullopt},
      {{{"ALL_PROXY", "http://p"}}, "http://localhost../", "http://p:80"},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", "example.com"}}, "http://api.example.com./", std::nullopt},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", "example.com."}}, "http://example.com/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", ".example.com.:80"}}, "http://a.example.com./", std::nullopt},
      // NO_PROXY: "*", names, suffixes, addresses and networks.
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", "*"}}, "http://a.example/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}, {"no_proxy", "x.org, example.com"}}, "http://api.Example.com/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", ".example.com"}}, "http://example.com/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", "*.example.com"}}, "http://a.example.com/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", "example.com"}}, "http://badexample.com/", "http://p:80"},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/", "http://p:80"},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", "192.168.1.7"}}, "http://192.168.1.7:8080/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]/", std::nullopt},
      {{{"ALL_PROXY", "http://p"}, {"NO_PROXY", "host.lan:8080"}}, "http://host.lan/", std::nullopt},
      // A value that is not a proxy URL is reported, never skipped.
      {{{"HTTPS_PROXY", "http://[bad"}}, "https://a.example/", std::nullopt, "HTTPS_PROXY"},
      {{{"http_proxy", "ftp://p"}}, "http://a.example/", std::nullopt, "http_proxy"},
      {{{"ALL_PROXY", "http://p/path"}}, "http://a.example/", std::nullopt, "ALL_PROXY"},
  };
  for (const auto& c : cases) {
    const auto target = common::parse_url(c.target);
    // ASSERT ends the whole test on an unparsable target, since the next line dereferences the
    // parsed URL.
    ASSERT_TRUE(target.url) << c.target;
    // Stands in for getenv: nullptr for names the case leaves out, otherwise a pointer into c.env
    // that lives as long as the case.
    const auto choice = choose_proxy(*target.url, [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(choice.proxy, c.proxy) << c.target;
    EXPECT_EQ(choice.bad_variable, c.bad_variable) << c.target;
  }
}

// The cases expect a true third constructor argument to give the timeout text whatever the kind,
// and a true fourth argument alone to prefix "Could not connect:". Without either, each kind has
// its own text, with the URL appended when one is given.
TEST(DescribeError, TextsInOrderOfPrecedence) {
  using Kind = HttpError::Kind;
  const std::string url = "http://127.0.0.1:8080/loop";
  struct Case {
    HttpError error;
    std::string text;
  };
  const Case cases[] = {
      {HttpError(Kind::request, url, true, true), "The request timed out"},
      {HttpError(Kind::decode, std::nullopt, true), "The request timed out"},
      {HttpError(Kind::request, url, false, true), "Could not connect: error sending request for url (" + url + ")"},
      {HttpError(Kind::redirect, url), "Too many redirects: error following redirect for url (" + url + ")"},
      {HttpError(Kind::request, url), "error sending request for url (" + url + ")"},
      {HttpError(Kind::builder), "builder error"},
      {HttpError(Kind::body, url), "request or response body error for url (" + url + ")"},
      {HttpError(Kind::decode), "error decoding response body"},
      {HttpError(Kind::closed),
       "error reading response body: the server closed the connection before the whole body arrived"},
      {HttpError(Kind::upgrade, url), "error upgrading connection for url (" + url + ")"},
  };
  // Each text must match exactly, prefix and URL included.
  for (const auto& c : cases) EXPECT_EQ(describe_error(c.error), c.text);
}

}  // namespace
}  // namespace ombrelan::http_exec
