#pragma once
// One HTTP client on the runtime: a libcurl multi handle of its own whose sockets and timer the
// runtime watches, so that a transfer waiting on the network holds no thread.
//
//   asio::awaitable<void> call() {           // on a runtime loop, or a strand
//     CurlClient client(co_await asio::this_coro::executor);
//     CURLcode rc = co_await client.perform(easy, deadline);
//   }
//
// Connections, name lookups and TLS sessions stay with the client: transfers performed one after
// another on one client (a redirect's hops) may reuse its connection, and nothing is shared with any
// other client. Dropping the client closes its connections.

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace ombrelan::http_exec {

class CurlClient {
 public:
  // `executor` runs everything the client does, one handler at a time (a runtime loop, or a
  // strand): the caller's coroutine must run on it too. The events of the client's sockets are
  // handled by the thread that runs it.
  explicit CurlClient(asio::any_io_executor executor);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  using Deadline = std::chrono::steady_clock::time_point;

  // Runs `easy` (options set, not in any other client) to its end and gives curl's result, or
  // CURLE_OPERATION_TIMEDOUT once `deadline` has passed, whatever curl's own time limit. The client
  // sets the socket options it needs on `easy` itself, after those of the caller.
  asio::awaitable<CURLcode> perform(CURL* easy, Deadline deadline);

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace ombrelan::http_exec
