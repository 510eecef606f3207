#pragma once
// The channel of one command: one HTTP/2 connection (plain or over TLS) to the target, on which gRPC
// calls are made one after another. Everything here blocks; commands run it on the blocking pool.

#include "grpc_exec/status.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrelan::grpc_exec {

using Clock = std::chrono::steady_clock;

// The largest message a call accepts unless told otherwise (4 MiB).
inline constexpr std::size_t default_max_receive = 4 * 1024 * 1024;

// The most of an answer one call keeps, so that it stays something a user can look at: a call ends
// once the messages it received pass this many bytes in all.
inline constexpr std::size_t max_answer_bytes = 64 * 1024 * 1024;

// Status 8 for an answer that passed `limit` bytes.
Status answer_too_large(std::size_t limit);

struct Target {
  std::string host;  // an IPv6 address keeps its brackets
  std::uint16_t port = 443;
};

// Host and port of a target text: an optional scheme up to "://" and any path are ignored, the port
// defaults to 443. Fails with the target texts of `connect`.
std::variant<Target, std::string> parse_target(std::string_view target);

struct ConnectOptions {
  std::string target;
  bool plaintext = false;
  bool skip_tls_verification = false;
  std::string tls_server_name;  // blank: the target's host
  std::chrono::milliseconds timeout{30000};
};

// One call on a channel.
struct CallSetup {
  std::string path;                        // "/<service>/<method>"
  Metadata metadata;                       // checked and in wire form
  std::vector<std::string> messages;       // encoded request messages, sent in order, then the end
  std::optional<std::uint64_t> timeout_ms; // sent to the server as the call's deadline
  std::size_t max_receive = default_max_receive;
  std::size_t max_answer = max_answer_bytes;  // the message bytes the call takes in all
  bool first_message_only = false;         // end the call after the first response message
  // The local limit: the call is abandoned when it passes, however fast the server sends. Whichever
  // comes first on our clock decides: what the server sent and we read before the limit is the
  // server's (its own DeadlineExceeded included), what we read or wait for after it is the limit's.
  std::optional<Clock::time_point> expires;
  // Takes each response message; a status it returns ends the call with that status.
  std::function<std::optional<Status>(std::string&& message)> on_message;
};

struct CallResult {
  bool expired = false;      // the call ended at its local limit; nothing else is meaningful
  bool head_error = false;   // the call failed before a response head (the status carries its metadata)
  Metadata head;             // the response head's metadata
  bool has_trailers = false;
  Metadata trailers;         // the trailing metadata when the stream ended with trailers
  std::size_t message_count = 0;
  Status status;             // the final status; OK when the call ended well
};

class Channel {
 public:
  virtual ~Channel() = default;
  // "" when the channel can take a call, else why it cannot.
  virtual std::string ready() = 0;
  virtual CallResult call(CallSetup& setup) = 0;
};

// Opens the channel: resolution, TCP, TLS (ALPN "h2") unless plaintext, and the HTTP/2 handshake,
// all within the time-out. Fails with one text.
std::variant<std::unique_ptr<Channel>, std::string> connect(const ConnectOptions& options);

// A method path that may go into an HTTP/2 ":path".
bool is_http_path(std::string_view path);

}  // namespace ombrelan::grpc_exec
