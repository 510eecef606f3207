#include "oauth2_loopback/receiver.h"

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include "common/utf8.h"
#include "lib/call.h"

namespace ombrelan::oauth2_loopback {

const std::string_view kAnswerPage =
    "<!doctype html><meta charset=utf-8><title>Ombrelan</title>"
    "<body style=\"font-family:system-ui;padding:40px\"><h1>You can close this tab</h1>"
    "<p>Ombrelan received the sign-in and is fetching the token.</p></body>";

namespace {

// Closes `target` (a listener or a connection) when `until` passes, which ends the operation pending
// on it. Disarmed when it goes out of scope: a timer handler that is already queued then does nothing.
template <class Closable>
class Watchdog {
 public:
  Watchdog(Closable& target, Clock::time_point until)
      : timer_(target.get_executor(), until), state_(std::make_shared<State>()) {
    timer_.async_wait([state = state_, &target](const asio::error_code& error) {
      if (error || !state->armed) return;
      state->fired = true;
      asio::error_code ignored;
      target.close(ignored);
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    state_->armed = false;
    timer_.cancel();
  }

  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Reads the request head: until CR LF CR LF, a full buffer, the end of the stream or a read error.
// Gives nothing when the time limit closed the connection first.
asio::awaitable<std::optional<std::string>> read_head(asio::ip::tcp::socket& connection, Clock::time_point until) {
  static constexpr std::string_view end_of_head = "\r\n\r\n";
  std::array<char, kHeadBufferSize> buffer;
  std::size_t filled = 0;
  Watchdog watchdog(connection, until);
  asio::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  while (filled < buffer.size()) {
    auto space = asio::buffer(buffer.data() + filled, buffer.size() - filled);
    filled += co_await connection.async_read_some(space, token);
    if (error) break;
    if (filled >= end_of_head.size() && std::string_view(buffer.data(), filled).find(end_of_head) != std::string_view::npos) {
      break;
    }
  }
  if (watchdog.fired()) co_return std::nullopt;
  co_return std::string(buffer.data(), filled);
}

}  // namespace

asio::awaitable<void> respond(asio::ip::tcp::socket& connection, std::string_view status, std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::string(status) +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  reply += body;
  asio::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  co_await asio::async_write(connection, asio::buffer(reply), token);
  connection.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  connection.close(error);
}

asio::awaitable<std::optional<QueryParams>> wait_for_callback(asio::ip::tcp::acceptor& listener,
                                                              std::string callback_path,
                                                              Clock::time_point deadline,
                                                              std::chrono::milliseconds head_limit) {
  asio::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  for (;;) {
    std::optional<asio::ip::tcp::socket> connection;
    {
      Watchdog watchdog(listener, deadline);
      connection.emplace(co_await listener.async_accept(token));
      if (watchdog.fired()) co_return std::nullopt;
    }
    if (error) throw lib::CommandError("Could not accept the callback: " + error.message());

    std::optional<std::string> head = co_await read_head(*connection, std::min(Clock::now() + head_limit, deadline));
    if (Clock::now() >= deadline) co_return std::nullopt;
    if (!head) continue;  // sent no complete head in time; the connection is closed

    auto target = parse_request_target(common::utf8_lossy(*head));
    if (!target || target->first != callback_path) {
      co_await respond(*connection, "404 Not Found", "");
      continue;
    }
    co_await respond(*connection, "200 OK", kAnswerPage);
    co_return std::move(target->second);
  }
}

}  // namespace ombrelan::oauth2_loopback
