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
#include "http_exec/trust_store.h"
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
  // Where the answer's body is kept as it is received, when something bounds what memory holds
  // (lib/answer_room.h): its text is then the result's body_text, not the response's.
  lib::AnswerRoom* answer_room = nullptr;
  // The system's trust store as the program read it once (http_exec/trust_store.h); null: curl reads
  // it for the call.
  TrustStore* trust_store = nullptr;
};

struct ExecuteResult {
  std::optional<HttpResponse> response;  // set on success
  std::string error;                     // the text the call is rejected with, otherwise
  lib::AnswerText body_text;             // the body's Base64 text, with an answer room

  bool ok() const { return response.has_value(); }
};

// Checks the request (method, URL, scheme, body, headers: nothing is sent when one fails), sends it
// with its own client, follows redirects unless told not to, and reads the answer up to the body cap.
// Runs on the awaiting coroutine's executor, which must run one handler at a time (a loop of the
// runtime, or a strand), and holds no thread while it waits on the network, so any number of calls
// may run at once. With an answer room, the body's text is kept there as it arrives (in memory while
// the room has space, in its file beyond): nothing waits for room, the server is read at its pace.
asio::awaitable<ExecuteResult> execute(HttpRequest request, ExecuteOptions options = {});

}  // namespace ombrelan::http_exec
