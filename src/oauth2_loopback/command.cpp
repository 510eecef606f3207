// The command `oauth2_authorize`: listens on the callback URL's loopback port, opens the authorization
// URL in the browser and waits for the provider's redirect to come back.

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

#include "lib/commands.h"
#include "lib/runtime.h"
#include "oauth2_loopback/loopback.h"
#include "oauth2_loopback/receiver.h"

namespace ombrelan::oauth2_loopback {

namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 300000;
// Longer limits are cut here so that the deadline stays representable; no sign-in waits this long.
constexpr std::uint64_t kLongestTimeoutMs = 365ULL * 24 * 60 * 60 * 1000;

// Binds a listener to the callback's loopback address, trying each address it resolves to in turn.
asio::ip::tcp::acceptor listen_on(const asio::any_io_executor& executor, const Loopback& loopback,
                                  const std::string& callback_url) {
  const std::string address = bind_address(loopback);
  const std::string host = loopback.host == "::1" ? "::1" : "127.0.0.1";
  std::string failure = "could not resolve to any address";

  asio::error_code error;
  asio::ip::tcp::resolver resolver(executor);
  auto endpoints = resolver.resolve(host, std::to_string(loopback.port),
                                    asio::ip::tcp::resolver::numeric_host | asio::ip::tcp::resolver::numeric_service,
                                    error);
  if (error) failure = error.message();
  for (const auto& entry : endpoints) {
    asio::ip::tcp::acceptor listener(executor);
    const asio::ip::tcp::endpoint endpoint = entry.endpoint();
    // Address reuse only lets the port be taken again while old connections linger in TIME_WAIT; a
    // second listener on the same port still fails.
    listener.open(endpoint.protocol(), error);
    if (!error) listener.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) listener.bind(endpoint, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (!error) return listener;
    failure = error.message();
  }
  throw lib::CommandError("Could not listen on " + callback_url + ": " + failure +
                          ". Is another sign-in or app using that port?");
}

}  // namespace

asio::awaitable<nlohmann::ordered_json> oauth2_authorize(lib::CommandArgs args, lib::AppHandle& app) {
  const std::string authorization_url = args.text("authorizationUrl");
  const std::string callback_url = args.text("callbackUrl");
  const std::optional<std::uint64_t> timeout_ms = args.optional_unsigned("timeoutMs");

  if (!authorization_url.starts_with("https://") && !authorization_url.starts_with("http://")) {
    throw lib::CommandError("The auth URL must start with http:// or https://.");
  }
  const std::optional<Loopback> loopback = parse_loopback(callback_url);
  if (!loopback) throw lib::CommandError(std::string(kCallbackUrlText));

  // The listener, its connections and their timers live on this task's own loop, whose one thread
  // runs their handlers one at a time.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor listener = listen_on(executor, *loopback, callback_url);

  // The opener may start a program and wait for it, so it runs on a blocking pool.
  auto open = [&app, &authorization_url] { return app.open_url(authorization_url); };
  const std::optional<std::string> open_error = co_await lib::run_blocking(open, lib::Pool::files);
  if (open_error) throw lib::CommandError("Could not open the browser: " + *open_error);

  // 0 is taken as "not given": an immediate expiry could never receive a sign-in.
  const std::uint64_t limit_ms = std::min(timeout_ms.value_or(0) == 0 ? kDefaultTimeoutMs : *timeout_ms, kLongestTimeoutMs);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  auto waiting = wait_for_callback(listener, loopback->path, deadline);
  std::optional<QueryParams> params = co_await std::move(waiting);
  if (!params) throw lib::CommandError("No sign-in arrived within 5 minutes.");
  co_return nlohmann::ordered_json(*params);
}

}  // namespace ombrelan::oauth2_loopback
