#pragma once
// One HTTP client on the runtime: a libcurl multi handle of its own whose sockets and timer the
// runtime watches, so that a transfer waiting on the network holds no thread.
//
//   asio::awaitable<void> call() {           // spawned on a strand
//     CurlClient client(co_await asio::this_coro::executor);
//     CURLcode rc = co_await client.perform(easy);
//   }
//
// Connections, name lookups and TLS sessions stay with the client: transfers performed one after
// another on one client (a redirect's hops) may reuse its connection, and nothing is shared with any
// other client. Dropping the client closes its connections.

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>

namespace ombrelan::http_exec {

class CurlClient {
 public:
  // `strand` runs everything the client does: the caller's coroutine must run on it too.
  explicit CurlClient(asio::any_io_executor strand);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Runs `easy` (options set, not in any other client) to its end and gives curl's result. The
  // client sets the socket options it needs on `easy` itself, after those of the caller.
  asio::awaitable<CURLcode> perform(CURL* easy);

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace ombrelan::http_exec
