#include "http_exec/curl_client.h"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace ombrelan::http_exec {

namespace {

// What a transfer ends with when the client itself fails: no descriptor or memory left to watch a
// socket with.
constexpr CURLcode client_failure = CURLE_OUT_OF_MEMORY;

enum Direction { in = 0, out = 1 };
constexpr int poll_flags[2] = {CURL_POLL_IN, CURL_POLL_OUT};
constexpr int select_flags[2] = {CURL_CSELECT_IN, CURL_CSELECT_OUT};
constexpr short ready_events[2] = {POLLIN, POLLOUT};
constexpr asio::posix::descriptor_base::wait_type wait_types[2] = {asio::posix::descriptor_base::wait_read,
                                                                    asio::posix::descriptor_base::wait_write};

}  // namespace

// Everything here runs on the executor, one handler at a time: curl's callbacks are called from curl
// calls made on it, and the runtime's handlers are bound to it. Handlers hold the state, so that it
// outlives every wait.
class CurlClient::State : public std::enable_shared_from_this<State> {
 public:
  explicit State(asio::any_io_executor executor)
      : executor_(std::move(executor)), timer_(executor_), finished_(executor_), multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &State::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  asio::awaitable<CURLcode> perform(CURL* easy, Deadline deadline) {
    if (multi_ == nullptr) co_return client_failure;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &State::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &State::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    result_.reset();
    easy_ = easy;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) result_ = client_failure;
    // `finished_` runs out at the deadline, or is cancelled to say that the transfer ended.
    finished_.expires_at(deadline);
    while (!result_) {
      asio::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      co_await finished_.async_wait(token);
      // curl counts what is left of its own time limit in whole milliseconds and gives up only when
      // less than none is left; at the deadline it finds none left and looks again only at its next
      // timer, which may be 200 ms on. The client ends the transfer at the deadline itself.
      if (!ec && !result_) result_ = CURLE_OPERATION_TIMEDOUT;
    }
    curl_multi_remove_handle(multi_, easy);
    easy_ = nullptr;
    co_return *result_;
  }

  // Closes every connection and stops every wait; later handlers find nothing left to do.
  void close() {
    if (multi_ != nullptr) {
      if (easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
      curl_multi_cleanup(multi_);  // closes the connections through on_close_socket
      multi_ = nullptr;
    }
    for (const curl_socket_t fd : owned_) {
      if (!watches_.contains(fd)) ::close(fd);  // a watched one closes with its watch
    }
    owned_.clear();
    watches_.clear();
    timer_.cancel();
    finished_.cancel();
  }

 private:
  // A socket curl wants watched, wrapped for the runtime. Sockets curl opened through us are wrapped
  // as they are, and closed through us; any other (a name resolver's) is wrapped as a duplicate, as
  // curl may close it before it says it no longer wants it watched.
  struct Watch {
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;                // CURL_POLL_IN, _OUT or _INOUT
    bool waiting[2] = {};          // a wait for each direction is queued
    std::uint64_t generation = 0;  // handlers of an earlier generation are stale
  };

  static int on_socket(CURL*, curl_socket_t s, int what, void* state, void*) {
    return static_cast<State*>(state)->watch(s, what) ? 0 : -1;
  }

  static int on_timer(CURLM*, long timeout_ms, void* state) {
    static_cast<State*>(state)->set_timer(timeout_ms);
    return 0;
  }

  static curl_socket_t on_open_socket(void* state, curlsocktype, curl_sockaddr* address) {
    auto& self = *static_cast<State*>(state);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self.watches_.erase(fd);  // the duplicate of a resolver's socket that curl has closed since
    self.owned_.insert(fd);
    return fd;
  }

  static int on_close_socket(void* state, curl_socket_t s) {
    auto& self = *static_cast<State*>(state);
    self.owned_.erase(s);
    // The runtime forgets the socket before it is closed, so that its number can be reused at once.
    if (self.watches_.erase(s) > 0) return 0;
    return ::close(s);
  }

  bool watch(curl_socket_t s, int what) {
    auto it = watches_.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it == watches_.end()) return true;
      if (!owned_.contains(s)) {
        watches_.erase(it);
      } else {
        stop(it->second);
        it->second.wanted = 0;
      }
      return true;
    }
    if (it == watches_.end()) {
      const bool owned = owned_.contains(s);
      const int fd = owned ? s : ::fcntl(s, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return false;
      asio::posix::stream_descriptor descriptor(executor_);
      asio::error_code ec;
      descriptor.assign(fd, ec);
      if (ec) {
        if (!owned) ::close(fd);
        return false;
      }
      it = watches_.emplace(s, Watch{std::move(descriptor)}).first;
    }
    Watch& w = it->second;
    if (w.wanted != what) {
      stop(w);
      w.wanted = what;
    }
    // curl is busy in this call: what the socket is ready for now is acted on after it.
    if (const int flags = arm(s, w); flags != 0) act_later(s, w.generation, flags);
    return true;
  }

  static void stop(Watch& w) {
    asio::error_code ignored;
    w.descriptor.cancel(ignored);
    ++w.generation;
    w.waiting[in] = w.waiting[out] = false;
  }

  // Queues a wait for each wanted direction that has none, and gives what the socket is ready for
  // now (CURL_CSELECT_* flags). The runtime reports a change of readiness, not readiness itself, so
  // a socket that became ready before its wait was queued (while curl was busy with it) is acted on
  // by the caller.
  int arm(curl_socket_t s, Watch& w) {
    short events = 0;
    for (const Direction d : {in, out}) {
      if ((w.wanted & poll_flags[d]) == 0) continue;
      events |= ready_events[d];
      if (w.waiting[d]) continue;
      w.waiting[d] = true;
      w.descriptor.async_wait(wait_types[d], [self = shared_from_this(), s, generation = w.generation,
                                              d](const asio::error_code& ec) { self->on_ready(s, generation, d, ec); });
    }
    pollfd ready{w.descriptor.native_handle(), events, 0};
    if (events == 0 || ::poll(&ready, 1, 0) <= 0) return 0;
    int flags = 0;
    for (const Direction d : {in, out}) {
      if ((ready.revents & (ready_events[d] | POLLHUP | POLLERR)) != 0 && (w.wanted & poll_flags[d]) != 0) {
        flags |= select_flags[d];
      }
    }
    if (flags != 0 && (ready.revents & POLLERR) != 0) flags |= CURL_CSELECT_ERR;
    return flags;  // 0 when ready only for what curl does not want now
  }

  void act_later(curl_socket_t s, std::uint64_t generation, int flags) {
    asio::post(executor_, [self = shared_from_this(), s, generation, flags] { self->act(s, generation, flags); });
  }

  void on_ready(curl_socket_t s, std::uint64_t generation, Direction d, const asio::error_code& ec) {
    auto it = watches_.find(s);
    if (it == watches_.end() || it->second.generation != generation) return;  // cancelled since
    it->second.waiting[d] = false;
    act(s, generation, ec ? CURL_CSELECT_ERR : select_flags[d]);
  }

  // Lets curl act on `s`, then waits again, unless curl changed what it wants meanwhile (which armed
  // the watch anew). A socket still ready (a body streaming in) is served again at once, a few
  // rounds, before other work gets its turn.
  void act(curl_socket_t s, std::uint64_t generation, int flags) {
    const auto current = [&]() -> Watch* {
      auto it = watches_.find(s);
      return it != watches_.end() && it->second.generation == generation ? &it->second : nullptr;
    };
    for (int round = 0; flags != 0 && current() != nullptr; ++round) {
      if (round == 16) return act_later(s, generation, flags);
      drive(s, flags);
      Watch* w = current();
      flags = w != nullptr ? arm(s, *w) : 0;
    }
  }

  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->drive(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // Lets curl act on `s` (or on its timeouts), then looks for the end of the transfer.
  void drive(curl_socket_t s, int flags) {
    if (multi_ == nullptr || easy_ == nullptr) return;
    int running = 0;
    if (curl_multi_socket_action(multi_, s, flags, &running) != CURLM_OK) finish(client_failure);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) finish(message->data.result);
    }
  }

  void finish(CURLcode result) {
    if (result_) return;
    result_ = result;
    finished_.cancel();
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;     // curl's timeouts
  asio::steady_timer finished_;  // wakes `perform` at the end of its transfer or at its deadline
  CURLM* multi_;
  CURL* easy_ = nullptr;  // the transfer running, if any
  std::optional<CURLcode> result_;
  std::unordered_map<curl_socket_t, Watch> watches_;
  std::unordered_set<curl_socket_t> owned_;  // sockets curl opened through us and has not closed
};

CurlClient::CurlClient(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

CurlClient::~CurlClient() { state_->close(); }

asio::awaitable<CURLcode> CurlClient::perform(CURL* easy, Deadline deadline) {
  co_return co_await state_->perform(easy, deadline);
}

}  // namespace ombrelan::http_exec
