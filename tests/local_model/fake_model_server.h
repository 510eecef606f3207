#pragma once
// A model server on loopback that speaks the two endpoints of the OpenAI-compatible API under "/v1":
// GET /v1/models lists `models`, POST /v1/chat/completions answers with the last message's content
// after "echo: ". Any other request gets a 404 with an error object. `reply_with` replaces the answers
// with a script of the test's own. It records every request and stops when destroyed.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_exec/peer.h"

namespace ombrelan::test {

class FakeModelServer {
 public:
  explicit FakeModelServer(std::vector<std::string> models = {"llama3.1", "qwen2.5"});

  // "http://127.0.0.1:<port>/v1".
  std::string base_url() const;
  std::uint16_t port() const { return server_.port(); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  // From now on every request is answered by `script`.
  void reply_with(Script script);
  // From now on every request gets these bytes (a whole HTTP answer).
  void reply_with(std::string raw);

 private:
  Reply serve(const ReceivedRequest& request);

  std::vector<std::string> models_;
  mutable std::mutex mutex_;
  std::optional<Script> script_;
  TestServer server_;  // last: it stops before the members its script reads go
};

// A JSON answer: "HTTP/1.1 <code> <reason>" with Content-Type application/json and `body`.
std::string json_answer(int code, std::string_view reason, std::string_view body);

// A port on 127.0.0.1 that is taken but not listening, so connections to it are refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ombrelan::test
