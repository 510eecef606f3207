#pragma once
// Blocking use of non-blocking sockets: waiting with a deadline, connecting to one address, and the
// owned descriptor.

#include "grpc_exec/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ombrelan::grpc_exec {

// The text of an errno value, with its number.
std::string os_error(int error);

// The reason a wait gives when its deadline has passed; it is never given before.
inline constexpr std::string_view timed_out = "timed out";

// Waits until `fd` is ready for `events` or the deadline passes. "" when ready, else the reason.
std::string wait_for(int fd, short events, Clock::time_point deadline);

// An owned descriptor, closed when dropped.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a TCP connection to one address within the deadline.
std::variant<Fd, std::string> connect_address(const sockaddr* address, socklen_t length, Clock::time_point deadline);

}  // namespace ombrelan::grpc_exec
