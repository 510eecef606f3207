#include "grpc_exec/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>

namespace ombrelan::grpc_exec {

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return std::string(timed_out);
    // The wait lasts exactly the time left (a wait counted in whole milliseconds would end up to one
    // before the deadline and be taken for it); a long one is renewed every minute.
    const auto left = std::min<Clock::duration>(deadline - now, std::chrono::minutes(1));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec span{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    pollfd p{fd, events, 0};
    const int n = ::ppoll(&p, 1, &span, nullptr);
    if (n > 0) return "";
    if (n < 0 && errno != EINTR) return os_error(errno);
  }
}

std::variant<Fd, std::string> connect_address(const sockaddr* address, socklen_t length, Clock::time_point deadline) {
  Fd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return os_error(errno);
  const int one = 1;
  ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.fd, address, length) == 0) return fd;
  if (errno != EINPROGRESS) return os_error(errno);
  if (std::string error = wait_for(fd.fd, POLLOUT, deadline); !error.empty()) return error;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) return os_error(error);
  return fd;
}

}  // namespace ombrelan::grpc_exec
