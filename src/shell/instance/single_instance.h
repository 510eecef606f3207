#pragma once

// One running instance per user.
//
// The first start takes a per-user lock ("<identifier>-sim") and listens on a local socket
// ("<identifier>-sic") in the user's private runtime folder. A later start finds the lock taken,
// sends its working directory and arguments to the socket, waits briefly for the acknowledgement
// and ends. A start that finds the lock taken but nobody listening yet goes on as an ordinary,
// independent instance. The lock is an flock(2) on an open file, so a killed instance leaves
// nothing behind that blocks the next start; its stale socket file is replaced.
//
// The running instance accepts hand-overs only from its own user, bounds each message's size and
// the time a sender may take, and reads them without ever blocking its GLib main loop.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrelan::shell {

// What a second start hands to the running instance.
struct HandOver {
  std::string working_directory;
  std::vector<std::string> arguments;  // begins with the program path
  std::string activation_token;        // the desktop's startup or activation token, when given

  bool operator==(const HandOver&) const = default;
};

struct SingleInstanceOptions {
  std::string identifier;
  // Where the lock and the socket live; empty for the default (the private runtime folder).
  std::filesystem::path runtime_dir;
  // How long a second start waits to connect, send and be acknowledged.
  std::chrono::milliseconds send_timeout{3000};
  // How long the running instance gives a sender to deliver its whole message.
  std::chrono::milliseconds receive_timeout{2000};
  size_t max_message_bytes = 1 << 20;
  size_t max_pending_connections = 16;
};

// Largest hand-over a sender puts on the wire; larger argument lists are cut to the program path.
inline constexpr size_t kMaxHandOverBytes = 1 << 20;

// The wire form of a hand-over (length-prefixed fields behind a fixed header) and its strict
// reading: nullopt for anything but exactly one well-formed message.
std::string encode_hand_over(const HandOver& hand_over);
std::optional<HandOver> decode_hand_over(std::string_view message);

// The user's private runtime folder: $XDG_RUNTIME_DIR when it is an absolute path to a folder owned
// by this user and closed to everyone else, otherwise "<tmp>/ombrelan-<uid>", created with mode
// 0700 and checked the same way. Empty when neither can be used safely.
std::filesystem::path private_runtime_dir();

class SingleInstanceGuard {
 public:
  enum class Role {
    primary,      // this process holds the lock and receives hand-overs
    handed_over,  // another instance took this start's arguments: exit with code 0
    independent,  // no usable guard or nobody listening yet: run as an ordinary instance
  };

  // Takes the lock or hands `self` over to the running instance. Never throws.
  static std::unique_ptr<SingleInstanceGuard> acquire(const SingleInstanceOptions& options, const HandOver& self);

  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  Role role() const { return role_; }

  // Primary only: starts accepting hand-overs on the thread-default GLib main context. The callback
  // runs on that context's thread, once per well-formed message from this user.
  void serve(std::function<void(HandOver)> on_hand_over);

  // Stops listening, removes the socket and gives up the lock, so that a new process (a restart)
  // can become the primary instance. Safe to call more than once.
  void release();

 private:
  struct Server;
  explicit SingleInstanceGuard(Role role);

  Role role_;
  SingleInstanceOptions options_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::unique_ptr<Server> server_;
};

}  // namespace ombrelan::shell
