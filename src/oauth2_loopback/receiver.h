#pragma once
// The sign-in receiver's network side: serving the browser's connections on the loopback listener
// until the callback request arrives, and answering each connection.
//
// Everything here runs on the listener's executor, one loop of the runtime with one thread: the
// connections and their timers are created with it and the waiting coroutine runs on it.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "oauth2_loopback/loopback.h"

namespace ombrelan::oauth2_loopback {

using Clock = std::chrono::steady_clock;

// The request head is read into one buffer of this size per connection; a longer head is cut there.
inline constexpr std::size_t kHeadBufferSize = 16384;

// How long one connection may take to send its request head before it is closed unanswered.
inline constexpr std::chrono::milliseconds kHeadTimeLimit{10000};

// Connections served at once. Browsers open connections ahead of need and send nothing on them, and
// any program on this computer can open some: when one more arrives, the connection open longest is
// closed unanswered, so idle connections never keep the browser's redirect waiting.
inline constexpr std::size_t kMaxOpenConnections = 16;

// The page the browser shows after the redirect.
extern const std::string_view kAnswerPage;

// Writes one HTTP/1.1 reply with an HTML body and closes the connection; write errors are ignored.
asio::awaitable<void> respond(asio::ip::tcp::socket& connection, std::string_view status, std::string_view body);

// Accepts connections on `listener` and serves them side by side, each with its own head buffer and
// `head_limit`. The first GET whose path, in the form of `comparable_path`, equals `callback_path`
// (already in that form) is answered with the answer page and ends the wait with its query
// parameters; anything else gets "404 Not Found" and the wait goes on. Gives nothing when `deadline`
// passes first. An accept failure throws lib::CommandError "Could not accept the callback: ...".
// Connections still open when the wait ends are closed.
asio::awaitable<std::optional<QueryParams>> wait_for_callback(asio::ip::tcp::acceptor& listener,
                                                              std::string callback_path,
                                                              Clock::time_point deadline,
                                                              std::chrono::milliseconds head_limit = kHeadTimeLimit);

}  // namespace ombrelan::oauth2_loopback
