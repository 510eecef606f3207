// Connections, failures, time limits, redirects, TLS and proxies, against loopback peers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>

#include "http_exec/execute.h"
#include "http_exec/peer.h"
#include "http_exec/test_support.h"

namespace ombrelan::test {
namespace {

using http_exec::HttpRequest;

// A port on which nothing listens: bound, never listened on, closed at the end.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(ExecuteFailures, TransportFailuresHaveTheirTexts) {
  TestServer hang([](const ReceivedRequest&) { return Reply{"", true}; });
  TestServer closes_mid_body(
      [](const ReceivedRequest&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"}; });
  TestServer no_answer([](const ReceivedRequest&) { return Reply{""}; });
  TestServer huge_head([](const ReceivedRequest&) {
    return Reply{answer(200, "OK", "", "X-Big: " + std::string(300 * 1024, 'h') + "\r\n")};
  });
  ClosedPort closed;
  struct Case {
    std::string url;
    std::uint64_t timeout_ms;
    std::string error;
  };
  const Case cases[] = {
      {closed.url("/x"), 0, "Could not connect: error sending request for url (" + closed.url("/x") + ")"},
      {"http://user:secret@127.0.0.1:" + closed.url().substr(17), 0,
       "Could not connect: error sending request for url (" + closed.url() + ")"},
      {"http://no-such-host.invalid/", 10000, "Could not connect: error sending request for url (http://no-such-host.invalid/)"},
      {hang.url(), 1, "The request timed out"},
      {hang.url(), 200, "The request timed out"},
      {closes_mid_body.url(), 0,
       "error reading response body: the server closed the connection before the whole body arrived"},
      {no_answer.url(), 0, "error sending request for url (" + no_answer.url() + ")"},
      {huge_head.url(), 0, "error sending request for url (" + huge_head.url() + ")"},
  };
  for (const auto& c : cases) {
    HttpRequest r = request("GET", c.url);
    r.timeout_ms = c.timeout_ms;
    const auto result = execute_now(r, isolated());
    EXPECT_FALSE(result.ok()) << c.url;
    EXPECT_EQ(result.error, c.error) << c.url;
  }
}

TEST(ExecuteFailures, TimeLimitCoversTheBody) {
  TestServer slow_body([](const ReceivedRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true};
  });
  HttpRequest r = request("GET", slow_body.url());
  r.timeout_ms = 300;
  const auto result = execute_now(r, isolated());
  EXPECT_EQ(result.error, "The request timed out");
}

// A server whose answers depend on the path: "/redirect/<code>/<target>" answers <code> with
// Location <target> (URL-decoded from "~" to "/"), "/echo" answers 200 with the request's method,
// body and a few of its fields.
Script redirector() {
  return [](const ReceivedRequest& req) {
    const std::string line = req.request_line();
    const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    if (path.starts_with("/redirect/")) {
      const std::string code = path.substr(10, 3);
      std::string target = path.substr(14);
      for (char& ch : target) if (ch == '~') ch = '/';
      for (std::size_t at; (at = target.find("%3A")) != std::string::npos;) target.replace(at, 3, ":");
      return Reply{answer(std::stoi(code), "Moved", "moved body", "Location: " + target + "\r\n"), false, true};
    }
    if (path.starts_with("/loop/")) {  // "/loop/<n>/<last>": redirects to n + 1 until n is last
      const int n = std::stoi(path.substr(6));
      const std::string last = path.substr(path.rfind('/') + 1);
      if (std::to_string(n) != last) {
        return Reply{answer(302, "Found", "", "Location: /loop/" + std::to_string(n + 1) + "/" + last + "\r\n"),
                     false, true};
      }
    }
    std::string echo = line.substr(0, line.find(' ')) + "|" + req.body;
    for (const char* name : {"authorization", "cookie", "content-type", "x-keep"}) {
      echo += "|" + std::string(name) + "=" + req.field(name).value_or("-");
    }
    return Reply{answer(200, "OK", echo), false, true};
  };
}

std::string tilde(std::string url) {
  for (char& ch : url) if (ch == '/') ch = '~';
  for (std::size_t at; (at = url.find(':')) != std::string::npos;) url.replace(at, 1, "%3A");
  return url;
}

TEST(ExecuteRedirects, FollowedWithMethodAndCredentialRules) {
  TestServer first(redirector());
  TestServer second(redirector());
  struct Case {
    std::string method;
    std::string path;  // on `first`
    std::string echo;  // what the final answer shows
  };
  const std::string other = tilde(second.url("/echo"));
  const Case cases[] = {
      {"POST", "/redirect/303/~echo", "GET||authorization=Basic a|cookie=c=1|content-type=-|x-keep=k"},
      {"PUT", "/redirect/303/~echo", "GET||authorization=Basic a|cookie=c=1|content-type=-|x-keep=k"},
      {"POST", "/redirect/302/~echo", "GET||authorization=Basic a|cookie=c=1|content-type=-|x-keep=k"},
      {"PUT", "/redirect/302/~echo", "PUT|data|authorization=Basic a|cookie=c=1|content-type=text/plain|x-keep=k"},
      {"POST", "/redirect/307/~echo", "POST|data|authorization=Basic a|cookie=c=1|content-type=text/plain|x-keep=k"},
      {"POST", "/redirect/308/" + other, "POST|data|authorization=-|cookie=-|content-type=text/plain|x-keep=k"},
      {"GET", "/redirect/301/" + other, "GET|data|authorization=-|cookie=-|content-type=text/plain|x-keep=k"},
  };
  for (const auto& c : cases) {
    HttpRequest r = request(c.method, first.url(c.path));
    r.headers = {{"Authorization", "Basic a"}, {"Cookie", "c=1"}, {"Content-Type", "text/plain"}, {"X-Keep", "k"}};
    r.body_base64 = common::base64_encode("data");
    const auto result = execute_now(r, isolated());
    ASSERT_TRUE(result.ok()) << c.path << ": " << result.error;
    EXPECT_EQ(result.response->status_code, 200);
    EXPECT_EQ(body_of(*result.response), c.echo) << c.method << " " << c.path;
  }
}

TEST(ExecuteRedirects, LimitsAndAnswersReturnedAsTheyAre) {
  TestServer server(redirector());
  // Ten redirects are followed; the eleventh is refused.
  const auto ten = execute_now(request("GET", server.url("/loop/0/10")), isolated());
  ASSERT_TRUE(ten.ok()) << ten.error;
  EXPECT_EQ(ten.response->status_code, 200);
  const auto eleven = execute_now(request("GET", server.url("/loop/0/11")), isolated());
  EXPECT_EQ(eleven.error, "Too many redirects: error following redirect for url (" + server.url("/loop/11/11") + ")");
  // The hops of a call share its connection; no call takes over another's.
  EXPECT_EQ(server.connections(), 2);

  struct Case {
    std::string path;
    bool disable;
    std::uint16_t status;
  };
  const Case kept[] = {
      {"/redirect/302/~echo", true, 302},
      {"/redirect/302/ftp%3A~~127.0.0.1~", false, 302},
      {"/redirect/300/~echo", false, 300},
      {"/redirect/302/", false, 302},  // an empty Location names no target
  };
  for (const auto& c : kept) {
    HttpRequest r = request("GET", server.url(c.path));
    r.disable_redirects = c.disable;
    const auto result = execute_now(r, isolated());
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.response->status_code, c.status) << c.path;
    EXPECT_EQ(body_of(*result.response), "moved body") << c.path;
    bool has_location = false;
    for (const auto& h : result.response->headers) has_location = has_location || h.name == "location";
    EXPECT_TRUE(has_location);
  }
  EXPECT_EQ(execute_now(request("GET", server.url("/redirect/302/~echo")), isolated()).response->status, "200 OK");
}

TEST(ExecuteTls, CertificatesAreVerifiedUnlessSkipped) {
  const auto& certs = TestCertificates::get();
  TestServer good([](const ReceivedRequest&) { return Reply{answer(200, "OK", "secure")}; }, certs.good);
  TestServer wrong_name([](const ReceivedRequest&) { return Reply{answer(200, "OK")}; }, certs.wrong_name);
  TestServer self_signed([](const ReceivedRequest&) { return Reply{answer(200, "OK")}; }, certs.self_signed);
  struct Case {
    std::string url;
    bool skip;
    bool ok;
  };
  const Case cases[] = {
      {good.url(), false, true},
      {"https://localhost:" + std::to_string(good.port()) + "/", false, true},
      {wrong_name.url(), false, false},
      {self_signed.url(), false, false},
      {wrong_name.url(), true, true},
      {self_signed.url(), true, true},
  };
  // The CA read by each call, or once into a trust store that calls share; a trust store of the
  // system's, which knows nothing of the tests' CA, accepts none of them.
  http_exec::TrustStore shared(certs.ca_file), system;
  for (http_exec::TrustStore* trust : {static_cast<http_exec::TrustStore*>(nullptr), &shared, &system}) {
    for (const auto& c : cases) {
      HttpRequest r = request("GET", c.url);
      r.skip_tls_verification = c.skip;
      http_exec::ExecuteOptions options = isolated(trust == nullptr ? certs.ca_file : "");
      options.trust_store = trust;
      const bool ok = c.ok && (trust != &system || c.skip);
      const auto result = execute_now(r, options);
      EXPECT_EQ(result.ok(), ok) << c.url << " " << result.error;
      if (!ok) {
        EXPECT_EQ(result.error, "Could not connect: error sending request for url (" + c.url + ")");
      }
    }
  }
  // HTTP/1.1 is all the client offers.
  EXPECT_THAT(good.alpn_offers(), ::testing::Each(std::string("http/1.1")));
  EXPECT_FALSE(good.alpn_offers().empty());
}

TEST(ExecuteProxy, EnvironmentProxiesCarryNonLocalTargets) {
  const auto& certs = TestCertificates::get();
  TestServer plain([](const ReceivedRequest& req) { return Reply{answer(200, "OK", req.request_line())}; });
  TestServer secure([](const ReceivedRequest& req) { return Reply{answer(200, "OK", req.request_line())}; },
                    certs.good);
  ForwardProxy proxy(plain.port(), secure.port());
  const std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.port());
  std::map<std::string, std::string> env;
  http_exec::ExecuteOptions options = isolated(certs.ca_file);
  options.env = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };

  env = {{"HTTP_PROXY", "http://" + proxy_url}, {"HTTPS_PROXY", proxy_url}};
  auto via_proxy = execute_now(request("GET", "http://api.test/items?q=1"), options);
  ASSERT_TRUE(via_proxy.ok()) << via_proxy.error;
  EXPECT_EQ(body_of(*via_proxy.response), "GET /items?q=1 HTTP/1.1");
  auto tunnelled = execute_now(request("GET", "https://api.test/secure"), options);
  ASSERT_TRUE(tunnelled.ok()) << tunnelled.error;
  EXPECT_EQ(body_of(*tunnelled.response), "GET /secure HTTP/1.1");
  EXPECT_THAT(proxy.request_lines(),
              ::testing::ElementsAre("GET http://api.test/items?q=1 HTTP/1.1", "CONNECT api.test:443 HTTP/1.1"));

  // Loopback targets never go through the proxy.
  ASSERT_TRUE(execute_now(request("GET", plain.url("/direct")), options).ok());
  EXPECT_EQ(proxy.request_lines().size(), 2u);

  // A listed host connects directly (and cannot be reached here).
  env["NO_PROXY"] = "example.org, .test";
  HttpRequest direct = request("GET", "http://api.test/");
  direct.timeout_ms = 5000;
  EXPECT_FALSE(execute_now(direct, options).ok());
  EXPECT_EQ(proxy.request_lines().size(), 2u);

  env = {{"ALL_PROXY", "http://[bad"}};
  EXPECT_EQ(execute_now(request("GET", "http://api.test/"), options).error,
            "Could not create the HTTP client: the proxy setting ALL_PROXY is not a valid proxy URL");
}

TEST(ExecuteConcurrency, CallsRunAtTheSameTime) {
  // The server answers only once both requests are in: calls run one after another would time out.
  std::mutex mutex;
  std::condition_variable both_in;
  int arrived = 0;
  TestServer server([&](const ReceivedRequest&) {
    std::unique_lock lock(mutex);
    ++arrived;
    both_in.notify_all();
    both_in.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; });
    return Reply{answer(200, "OK", std::to_string(arrived))};
  });
  HttpRequest r = request("GET", server.url());
  r.timeout_ms = 5000;
  auto a = std::async(std::launch::async, [&] { return execute_now(r, isolated()); });
  auto b = std::async(std::launch::async, [&] { return execute_now(r, isolated()); });
  const auto ra = a.get();
  const auto rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error;
  ASSERT_TRUE(rb.ok()) << rb.error;
  EXPECT_EQ(body_of(*ra.response), "2");
}

}  // namespace
}  // namespace ombrelan::test
