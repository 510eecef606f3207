#include "oauth2_loopback/receiver.h"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <list>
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

// Reads the request head: until CR LF CR LF, a full buffer, the end of the stream or a read error
// (also the connection being closed while it waits).
asio::awaitable<std::string> read_head(asio::ip::tcp::socket& connection) {
  static constexpr std::string_view end_of_head = "\r\n\r\n";
  std::array<char, kHeadBufferSize> buffer;
  std::size_t filled = 0;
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
  co_return std::string(buffer.data(), filled);
}

using Connection = std::shared_ptr<asio::ip::tcp::socket>;

// What the connections of one wait share with its accepting loop (all on the listener's loop).
struct Serving {
  std::string callback_path;
  std::chrono::milliseconds head_limit;
  Clock::time_point deadline;
  asio::ip::tcp::acceptor* listener;  // null once the wait has returned
  std::list<Connection> open = {};         // connections being served, oldest first
  bool claimed = false;                    // a connection brought the callback and is being answered
  std::optional<QueryParams> result = {};  // its parameters, once its answer is written

  void forget(const Connection& connection) { open.remove(connection); }
};

// Serves one connection: reads its head within the head limit and answers it. A connection closed
// meanwhile (by its limit, to make room for a newer one, or because the wait ended) gets no answer.
asio::awaitable<void> serve(std::shared_ptr<Serving> serving, Connection connection) {
  Watchdog watchdog(*connection, std::min(Clock::now() + serving->head_limit, serving->deadline));
  const std::string head = co_await read_head(*connection);
  serving->forget(connection);
  if (!connection->is_open()) co_return;

  auto target = parse_request_target(common::utf8_lossy(head));
  if (!target || serving->claimed || comparable_path(target->first) != serving->callback_path) {
    co_await respond(*connection, "404 Not Found", "");
    co_return;
  }
  // The page is written before the wait ends, so the browser has it even if the program exits then.
  serving->claimed = true;
  co_await respond(*connection, "200 OK", kAnswerPage);
  serving->result = std::move(target->second);
  asio::error_code ignored;
  if (serving->listener != nullptr) serving->listener->cancel(ignored);  // wakes the accepting loop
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
  auto serving = std::make_shared<Serving>(Serving{.callback_path = std::move(callback_path),
                                                   .head_limit = head_limit,
                                                   .deadline = deadline,
                                                   .listener = &listener});
  // However the wait ends, the connections still being served are closed and no longer reach the
  // listener.
  struct CloseOpen {
    Serving& serving;
    ~CloseOpen() {
      serving.listener = nullptr;
      asio::error_code ignored;
      for (const Connection& connection : serving.open) connection->close(ignored);
      serving.open.clear();
    }
  } close_open{*serving};

  asio::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  for (;;) {
    asio::ip::tcp::socket accepted(listener.get_executor());
    {
      Watchdog watchdog(listener, deadline);
      accepted = co_await listener.async_accept(token);
      if (serving->result) co_return std::move(serving->result);
      if (watchdog.fired()) co_return std::nullopt;
    }
    if (error) throw lib::CommandError("Could not accept the callback: " + error.message());

    if (serving->open.size() >= kMaxOpenConnections) {
      asio::error_code ignored;
      serving->open.front()->close(ignored);
      serving->open.pop_front();
    }
    auto connection = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
    serving->open.push_back(connection);
    asio::co_spawn(listener.get_executor(), serve(serving, connection), asio::detached);
  }
}

}  // namespace ombrelan::oauth2_loopback
