#pragma once
// Sends one HTTP request and returns the whole answer: the work of the command `execute_http`.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/version.h"
#include "http_exec/proxy.h"
#include "http_exec/records.h"
#include "lib/answer_room.h"

namespace ombrelan::http_exec {

inline constexpr std::uint64_t default_timeout_ms = 30000;
inline constexpr int redirect_limit = 10;
inline constexpr std::size_t body_cap = 20 * 1024 * 1024;
// The answer's head (status line and header fields) of one response may not exceed this.
inline constexpr std::size_t response_head_cap = 256 * 1024;
inline constexpr std::string_view default_user_agent = ombrelan::user_agent;
// The longest URL sent: curl builds a request's head (request line and fields) in at most 1 MiB, and
// this leaves room for the fields.
inline constexpr std::size_t url_length_limit = 1'000'000;

struct ExecuteOptions {
  // A PEM file of CA certificates to trust instead of the system's bundle (tests bring their own CA).
  std::string ca_file;
  // Where the proxy settings are read; the process environment by default.
  EnvLookup env;
  // The room the answer's body takes while it is received, when something bounds it (lib/answer_room.h).
  lib::AnswerRoom* answer_room = nullptr;
};

struct ExecuteResult {
  std::optional<HttpResponse> response;  // set on success
  std::string error;                     // the text the call is rejected with, otherwise

  bool ok() const { return response.has_value(); }
};

// Checks the request (method, URL, scheme, body, headers: nothing is sent when one fails), sends it
// with its own client, follows redirects unless told not to, and reads the answer up to the body cap.
// Runs on the awaiting coroutine's executor, which must run one handler at a time (a loop of the
// runtime, or a strand), and holds no thread while it waits on the network, so any number of calls
// may run at once. With an answer room, the body's text takes room as it grows; where there is none,
// the transfer waits until room is made, its time limit stopped meanwhile (the limit measures the
// server, never that wait).
asio::awaitable<ExecuteResult> execute(HttpRequest request, ExecuteOptions options = {});

}  // namespace ombrelan::http_exec
