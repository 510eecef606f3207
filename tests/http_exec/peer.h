#pragma once
// Peers for the HTTP client's tests, on loopback: a scripted HTTP/1.1 server (plain or TLS) that
// records what it received, and a forward proxy. Each listens on a port of its own and stops when
// destroyed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ombrelan::test {

struct ReceivedRequest {
  std::string head;  // request line and fields, up to and including the blank line
  std::string body;
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
  // The value of the first field named `name` (any case), or nullopt.
  std::optional<std::string> field(std::string_view name) const;
  // The field lines in order, without the request line.
  std::vector<std::string> field_lines() const;
};

struct Reply {
  std::string bytes{};        // written as they are: status line, fields, body
  bool hang = false;          // after writing `bytes`, keep the connection open until the server stops
  bool keep_open = false;     // read the next request on the same connection after writing
  std::string_view kept{};    // written in place of `bytes` when set: an answer the script keeps alive,
                              // sent to many clients at once without a copy for each
};

using Script = std::function<Reply(const ReceivedRequest&)>;

// A complete answer with a Content-Length body.
std::string answer(int code, std::string_view reason, std::string_view body = "",
                   std::string_view extra_fields = "");

struct TlsIdentity {
  std::string cert_file;
  std::string key_file;
};

// Certificates made for this test process: a CA, a leaf it signed for 127.0.0.1, localhost and
// api.test, one it signed for another name only, and a self-signed one.
struct TestCertificates {
  std::string ca_file;
  TlsIdentity good, wrong_name, self_signed;
  static const TestCertificates& get();
};

class Listener;

class TestServer {
 public:
  explicit TestServer(Script script, std::optional<TlsIdentity> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "/") const;
  std::vector<ReceivedRequest> requests() const;
  int connections() const;
  // With TLS: the ALPN protocols each client offered, comma-separated, one entry per handshake.
  std::vector<std::string> alpn_offers() const;

 private:
  void serve(int fd);

  Script script_;
  std::unique_ptr<Listener> listener_;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::string> alpn_offers_;
  std::shared_ptr<void> tls_;
};

// A forward proxy: absolute-form requests are passed to `http_upstream` and CONNECT tunnels lead to
// `tunnel_upstream`, whatever host they name. It records each request line it got.
class ForwardProxy {
 public:
  ForwardProxy(std::uint16_t http_upstream, std::uint16_t tunnel_upstream);
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::uint16_t port() const;
  std::vector<std::string> request_lines() const;

 private:
  void serve(int fd);

  std::uint16_t http_upstream_, tunnel_upstream_;
  std::unique_ptr<Listener> listener_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A peer that has hung: it accepts every connection and reads what comes, but never answers. One
// thread serves every connection; destroying the server closes them all.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path = "/") const;
  // The request heads received so far, on every connection.
  std::size_t requests() const { return requests_; }

 private:
  void serve();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace ombrelan::test
