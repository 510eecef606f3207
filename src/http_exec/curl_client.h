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

// The end of a call's time limit. It stops while the call waits for room of ours and goes on from
// where it stopped, so that the limit measures the server, never our wait.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) : at_(at) {}

  // When the limit passes: never while it is stopped.
  Clock::time_point at() const { return stopped_ ? Clock::time_point::max() : at_; }
  bool passed() const { return !stopped_ && Clock::now() >= at_; }
  // What is left of the limit (none once it has passed).
  Clock::duration left() const;
  bool stopped() const { return stopped_; }
  void stop();
  void go_on();

 private:
  Clock::time_point at_;
  Clock::duration left_{};  // while stopped
  bool stopped_ = false;
};

class CurlClient {
 public:
  // `executor` runs everything the client does, one handler at a time (a runtime loop, or a
  // strand): the caller's coroutine must run on it too. The events of the client's sockets are
  // handled by the thread that runs it.
  explicit CurlClient(asio::any_io_executor executor);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Runs `easy` (options set, not in any other client) to its end and gives curl's result, or
  // CURLE_OPERATION_TIMEDOUT once `deadline` has passed, whatever curl's own time limit. The client
  // sets the socket options it needs on `easy` itself, after those of the caller. `deadline` outlives
  // the transfer; when it is stopped or goes on meanwhile (on the client's executor), say so with
  // deadline_moved().
  asio::awaitable<CURLcode> perform(CURL* easy, const Deadline& deadline);
  void deadline_moved();
  // Ends the transfer running with `result`: a failure curl reported to a call made on the transfer
  // outside the client (curl_easy_pause), which curl does not end the transfer with itself.
  void end_transfer(CURLcode result);

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace ombrelan::http_exec
