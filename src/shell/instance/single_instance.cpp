/*
 * Decides at start-up whether this process becomes the user's one running instance or hands its
 * working directory, arguments and activation token to the instance that already runs. acquire
 * takes an exclusive flock on a lock file in a private folder. The process that loses encodes a
 * hand-over and writes it to the winner's Unix socket. The winner binds that socket and, once
 * serve is called, reads each connection through GLib fd sources into a Server, which frames,
 * bounds and times out each message before decoding it. Both sides share one wire form: kMagic, a
 * little-endian 32-bit payload length, then length-prefixed texts.
 */
#include "shell/instance/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace ombrelan::shell {

namespace {

constexpr std::string_view kMagic = "OMBSI1";
// The magic plus the 32-bit payload length; a connection reads exactly this many bytes before it
// knows how much more to expect.
constexpr size_t kHeaderSize = kMagic.size() + 4;
// The byte the receiver sends back after a message decodes; the sender reads it but never checks
// its value.
constexpr char kAck = 'A';

// Little-endian whatever the host's byte order: 5 becomes the bytes 05 00 00 00.
void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Fails with `in` and `value` untouched when fewer than four bytes remain.
bool get_u32(std::string_view& in, uint32_t& value) {
  if (in.size() < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// When the length prefix claims more bytes than remain, the prefix has already been consumed, so
// callers give up the whole message rather than retry.
bool get_text(std::string_view& in, std::string& text) {
  uint32_t size = 0;
  if (!get_u32(in, size) || in.size() < size) return false;
  text.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

// Field order is working directory, activation token, argument count, then each argument;
// decode_hand_over reads in the same order. With an empty directory and token and the one argument
// "a", the payload is 4 + 4 + 4 + (4 + 1) = 17 bytes.
std::string encode_payload(const HandOver& hand_over) {
  std::string payload;
  put_text(payload, hand_over.working_directory);
  put_text(payload, hand_over.activation_token);
  put_u32(payload, static_cast<uint32_t>(hand_over.arguments.size()));
  for (const auto& argument : hand_over.arguments) put_text(payload, argument);
  return payload;
}

// A folder is private when it is a real folder (not a link), owned by this user and closed to
// group and others.
bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

// SO_PEERCRED reports the credentials of the process on the other end of a Unix socket; a short
// reply counts as a failure.
bool same_user_peer(int fd) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred &&
         cred.uid == ::getuid();
}

// sun_path must hold the path and its terminating zero, so a path of sizeof sun_path bytes or more
// is refused rather than cut short.
bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Clamped at zero because poll waits forever on a negative timeout, which a passed deadline would
// otherwise produce.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// After EINTR, poll is retried with only the time then left; a timeout or any other error returns
// false.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    int ready = ::poll(&pfd, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

enum class SendResult { delivered, no_listener };

// Connects to the running instance and delivers the message. "delivered" once the whole message is
// written to a listener of this user; the acknowledgement is awaited but its absence (a busy or
// hung instance) does not turn this start into a second window.
SendResult send_hand_over(const std::filesystem::path& socket_path, const std::string& message,
                          std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  if (!make_address(socket_path, address)) return SendResult::no_listener;
  // Non-blocking, so that connecting, sending and waiting for the acknowledgement can each be
  // bounded by the one deadline through poll.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SendResult::no_listener;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fail = [&] {
    ::close(fd);
    return SendResult::no_listener;
  };

  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {  // the listener's backlog is full: try again shortly
      if (remaining_ms(deadline) == 0) return fail();
      ::poll(nullptr, 0, 20);
      continue;
    }
    // A non-blocking connect that cannot finish at once reports EINPROGRESS; its outcome is read
    // from SO_ERROR once the socket is writable.
    if (errno == EINPROGRESS && wait_for(fd, POLLOUT, deadline)) {
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) break;
    }
    return fail();  // ENOENT, ECONNREFUSED: the lock holder is not listening (yet)
  }
  // The arguments may carry secrets (a sign-in callback link): give them only to our own user.
  if (!same_user_peer(fd)) return fail();

  // Short writes continue from `sent`; a full socket buffer waits for room until the deadline, and
  // any other error gives up.
  size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL makes a receiver that closed early show up as an error instead of a SIGPIPE
    // that would end this process.
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN && wait_for(fd, POLLOUT, deadline)) {
      continue;
    } else {
      return fail();
    }
  }
  // A byte, a closed connection, an error or the deadline all end this wait alike; the result is
  // delivered whichever happens.
  char ack = 0;
  while (wait_for(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, &ack, 1, 0);
    if (n >= 0 || errno != EINTR) break;
  }
  ::close(fd);
  return SendResult::delivered;
}

}  // namespace

// Example: a 17-byte payload gives the 6 bytes of kMagic, then 11 00 00 00, then the payload, 27
// bytes in all.
std::string encode_hand_over(const HandOver& hand_over) {
  std::string payload = encode_payload(hand_over);
  std::string message(kMagic);
  put_u32(message, static_cast<uint32_t>(payload.size()));
  message += payload;
  return message;
}

std::optional<HandOver> decode_hand_over(std::string_view message) {
  if (message.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  message.remove_prefix(kMagic.size());
  uint32_t size = 0;
  // The header's length must equal exactly what follows, so truncated messages and trailing bytes
  // are both rejected before any field is read.
  if (!get_u32(message, size) || message.size() != size) return std::nullopt;
  HandOver hand_over;
  uint32_t count = 0;
  if (!get_text(message, hand_over.working_directory) || !get_text(message, hand_over.activation_token) ||
      !get_u32(message, count) || count > message.size() / 4) {
    return std::nullopt;
  }
  hand_over.arguments.resize(count);
  for (auto& argument : hand_over.arguments) {
    if (!get_text(message, argument)) return std::nullopt;
  }
  // Every byte must belong to a field; leftovers make the whole message invalid.
  if (!message.empty()) return std::nullopt;
  return hand_over;
}

std::filesystem::path private_runtime_dir() {
  // Only an absolute path is tried; a relative one is treated like an unset variable.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (is_private_dir(runtime)) return runtime;
  }
  // Keyed by the numeric user id, so each user gets a separate folder in the shared temporary
  // directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ombrelan-" + std::to_string(::getuid()));
  // EEXIST is expected on every start after the first; the ownership and mode check below decides
  // whether the existing folder is used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Someone else may have made that folder first: use it only when it is ours and closed.
  return is_private_dir(dir) ? dir : std::filesystem::path{};
}

// ---- the receiving side ----------------------------------------------------------------------

struct SingleInstanceGuard::Server {
  // One accepted socket: bytes read so far and the total needed, first the header alone. `watch`
  // and `timer` are GLib source ids, set to zero once a source is gone so forget does not remove
  // it a second time.
  struct Connection {
    int fd = -1;
    std::string buffer;
    size_t expected = kHeaderSize;
    guint watch = 0;
    guint timer = 0;
  };

  SingleInstanceGuard* guard = nullptr;
  std::function<void(HandOver)> on_hand_over;
  guint listen_watch = 0;
  // Keyed by descriptor; a source's callback finds its connection by descriptor, so a callback for
  // a dropped connection finds nothing.
  std::map<int, Connection> connections;

  // The listening descriptor belongs to the guard and is closed by release, not here.
  ~Server() {
    if (listen_watch) g_source_remove(listen_watch);
    for (auto& [fd, connection] : connections) forget(connection);
  }

  static void forget(Connection& connection) {
    if (connection.watch) g_source_remove(connection.watch);
    if (connection.timer) g_source_remove(connection.timer);
    ::close(connection.fd);
  }

  // A caller running inside one of the connection's own sources zeroes that source's id first,
  // because returning G_SOURCE_REMOVE already ends it.
  void drop(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    forget(it->second);
    connections.erase(it);
  }

  // The context takes over the source; dropping the local reference leaves the context as its only
  // owner.
  static guint attach(GSource* source) {
    guint id = g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
    return id;
  }

  static gboolean on_listen_ready(gint, GIOCondition, gpointer data) {
    static_cast<Server*>(data)->accept_all();
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_connection_ready(gint fd, GIOCondition, gpointer data) {
    return static_cast<Server*>(data)->on_readable(fd);
  }

  // One wake-up of the listening source can stand for several pending connections, so this accepts
  // until the queue is empty.
  void accept_all() {
    for (;;) {
      int fd = ::accept4(guard->listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN, or out of descriptors: try again on the next wake-up
      }
      // Connections from other users, and any beyond max_pending_connections, are closed at once
      // without a byte being read.
      if (!same_user_peer(fd) || connections.size() >= guard->options_.max_pending_connections) {
        ::close(fd);
        continue;
      }
      Connection& connection = connections[fd];
      connection.fd = fd;
      GSource* watch = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
      g_source_set_callback(watch, G_SOURCE_FUNC(&Server::on_connection_ready), this, nullptr);
      connection.watch = attach(watch);
      // receive_timeout counts from acceptance and is never restarted by a read, so it bounds the
      // whole message.
      GSource* timer = g_timeout_source_new(static_cast<guint>(guard->options_.receive_timeout.count()));
      // Heap-held so the timer knows which connection it guards; the destroy notify frees it
      // whether the timer fired or drop removed it.
      struct TimerData {
        Server* server;
        int fd;
      };
      g_source_set_callback(
          timer,
          +[](gpointer raw) -> gboolean {
            auto* data = static_cast<TimerData*>(raw);
            auto it = data->server->connections.find(data->fd);
            if (it != data->server->connections.end()) {
              it->second.timer = 0;  // this source ends by returning G_SOURCE_REMOVE
              data->server->drop(data->fd);
            }
            return G_SOURCE_REMOVE;
          },
          new TimerData{this, fd}, [](gpointer raw) { delete static_cast<TimerData*>(raw); });
      connection.timer = attach(timer);
    }
  }

  // Reads only what the current frame still needs, never bytes beyond one message.
  gboolean on_readable(int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return G_SOURCE_REMOVE;
    Connection& connection = it->second;
    char chunk[16384];
    for (;;) {
      // Example: with `expected` at 10 and 4 bytes buffered, at most 6 bytes are read.
      size_t want = std::min(sizeof chunk, connection.expected - connection.buffer.size());
      ssize_t n = ::recv(fd, chunk, want, 0);
      if (n < 0 && errno == EINTR) continue;
      // Nothing more for now; the source wakes this again when data arrives, so the main loop
      // never blocks here.
      if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
      if (n <= 0) {  // closed early or failed
        connection.watch = 0;
        drop(fd);
        return G_SOURCE_REMOVE;
      }
      connection.buffer.append(chunk, static_cast<size_t>(n));
      if (connection.buffer.size() < connection.expected) continue;
      // On a complete header, a wrong magic or a length above max_message_bytes drops the
      // connection. Otherwise `expected` grows to header plus payload, and an empty payload goes
      // straight on to decoding.
      if (connection.expected == kHeaderSize) {
        std::string_view header = connection.buffer;
        uint32_t size = 0;
        header.remove_prefix(kMagic.size());
        if (connection.buffer.compare(0, kMagic.size(), kMagic) != 0 || !get_u32(header, size) ||
            size > guard->options_.max_message_bytes) {
          connection.watch = 0;
          drop(fd);
          return G_SOURCE_REMOVE;
        }
        connection.expected = kHeaderSize + size;
        if (size > 0) continue;
      }
      // A payload that fails to decode is dropped without an acknowledgement and without calling
      // the callback.
      std::optional<HandOver> hand_over = decode_hand_over(connection.buffer);
      if (hand_over) {
        // Non-blocking with its result ignored, since the sender counts the message as delivered
        // either way.
        ssize_t ignored = ::send(fd, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
      }
      connection.watch = 0;
      drop(fd);
      // The callback may release the guard (a restart), which destroys this server: touch nothing
      // of it afterwards.
      if (hand_over && on_hand_over) {
        // A local copy, because the callback may destroy the server, and `on_hand_over` with it,
        // while it runs.
        auto callback = on_hand_over;
        callback(std::move(*hand_over));
      }
      return G_SOURCE_REMOVE;
    }
  }
};

// A guard is returned on every path: independent after any setup failure, handed_over after a
// delivered message, primary once the lock is held.
std::unique_ptr<SingleInstanceGuard> SingleInstanceGuard::acquire(const SingleInstanceOptions& options,
                                                                  const HandOver& self) {
  std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard(Role::independent));
  guard->options_ = options;
  std::filesystem::path dir = options.runtime_dir.empty() ? private_runtime_dir() : options.runtime_dir;
  // A runtime_dir given in the options must pass the same privacy check as the default folder.
  if (dir.empty() || !is_private_dir(dir)) return guard;
  guard->socket_path_ = dir / (options.identifier + "-sic");
  sockaddr_un address{};
  if (!make_address(guard->socket_path_, address)) return guard;

  std::filesystem::path lock_path = dir / (options.identifier + "-sim");
  // O_NOFOLLOW refuses a symbolic link in place of the lock file.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return guard;
  int locked;
  // LOCK_NB reports a held lock at once instead of waiting for the running instance to exit; EINTR
  // retries.
  do {
    locked = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);

  if (locked != 0) {
    ::close(lock_fd);
    // Any failure other than a lock held elsewhere leaves this start independent.
    if (errno != EWOULDBLOCK) return guard;
    HandOver sent = self;
    std::string message = encode_hand_over(sent);
    // Only the first argument survives; the working directory and the token are sent unchanged.
    if (message.size() > kMaxHandOverBytes) {
      // Too long to hand over whole: the running instance is still brought forward.
      sent.arguments.resize(std::min<size_t>(sent.arguments.size(), 1));
      message = encode_hand_over(sent);
    }
    // Anything short of delivery, such as a primary that is not listening yet, keeps the role
    // independent.
    if (send_hand_over(guard->socket_path_, message, options.send_timeout) == SendResult::delivered) {
      guard->role_ = Role::handed_over;
    }
    return guard;
  }

  // This process is the primary. A socket file left by an instance that was killed is stale now
  // that we hold the lock.
  guard->lock_fd_ = lock_fd;
  ::unlink(guard->socket_path_.c_str());
  // Failing to create, bind or listen still makes this process primary, just without a listening
  // descriptor: serve then does nothing, and later starts find nobody listening and run
  // independently.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    // With umask 077, bind creates the socket file for this user alone; the old mask is restored
    // at once.
    mode_t old_mask = ::umask(077);
    int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    // A backlog of 16; once it is full, senders see EAGAIN and retry until their deadline.
    if (bound == 0 && ::listen(fd, 16) == 0) {
      guard->listen_fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  guard->role_ = Role::primary;
  return guard;
}

void SingleInstanceGuard::serve(std::function<void(HandOver)> on_hand_over) {
  // Only a primary with a listening socket starts serving, and only the first call has an effect.
  if (role_ != Role::primary || listen_fd_ < 0 || server_) return;
  server_ = std::make_unique<Server>();
  server_->guard = this;
  server_->on_hand_over = std::move(on_hand_over);
  GSource* source = g_unix_fd_source_new(listen_fd_, G_IO_IN);
  // The sources hold a raw pointer to the server; its destructor removes them, so none outlives
  // it.
  g_source_set_callback(source, G_SOURCE_FUNC(&Server::on_listen_ready), server_.get(), nullptr);
  server_->listen_watch = Server::attach(source);
}

void SingleInstanceGuard::release() {
  // The server goes first so that no source fires on a closed descriptor; both descriptors are
  // reset to -1 so that a second call, the destructor's included, skips them.
  server_.reset();
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // gives up the flock
    lock_fd_ = -1;
  }
}

SingleInstanceGuard::SingleInstanceGuard(Role role) : role_(role) {}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

}  // namespace ombrelan::shell
