/*
 * Turns a host and port into a connected non-blocking TCP socket. The system resolver runs on the
 * blocking pool, or inline for an address literal, and writes its answer into a shared Lookup that
 * the caller waits on until the deadline. Each resolved address is then tried in order with
 * connect_address. The Lookup owns the address list, so open_tcp keeps it alive while walking the
 * list.
 */
#include "grpc_exec/resolve.h"

#include "lib/runtime.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ombrelan::grpc_exec {
namespace {

// The system resolver's answer for one host, looked up on the blocking pool so that the caller can
// stop waiting at its deadline (the lookup itself cannot be interrupted and finishes on its own).
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  int rc = 0;
  int error = 0;
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found != nullptr) ::freeaddrinfo(found);
  }
};

std::variant<addrinfo*, std::string> resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                             std::shared_ptr<Lookup>& lookup) {
  lookup = std::make_shared<Lookup>();
  // The job holds its own reference to the Lookup, so it can still store its answer after the
  // caller has timed out and returned; whichever side lets go last frees the list.
  auto job = [lookup, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // errno is read at once, because it carries the reason only when rc is EAI_SYSTEM.
    const int error = errno;
    std::lock_guard lock(lookup->mutex);
    lookup->rc = rc;
    lookup->error = error;
    lookup->found = found;
    lookup->done = true;
    lookup->done_signal.notify_all();
  };
  // A literal address needs no name lookup, so getaddrinfo returns at once and runs on this
  // thread.
  if (is_ip_address(host)) {
    job();
  } else {
    lib::post_blocking(std::move(job));
  }
  std::unique_lock lock(lookup->mutex);
  if (deadline == Clock::time_point::max()) {
    lookup->done_signal.wait(lock, [&] { return lookup->done; });
  } else if (!lookup->done_signal.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return std::string(timed_out);
  }
  if (lookup->rc != 0) {
    return std::string("failed to lookup address information: ") +
           (lookup->rc == EAI_SYSTEM ? os_error(lookup->error) : std::string(::gai_strerror(lookup->rc)));
  }
  // The list stays owned by the Lookup, and the caller must keep `lookup` alive while it uses the
  // list.
  return lookup->found;
}

}  // namespace

std::variant<Fd, std::string> open_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  std::shared_ptr<Lookup> lookup;
  auto resolved = resolve(host, port, deadline, lookup);
  if (auto* error = std::get_if<std::string>(&resolved)) return std::move(*error);
  const addrinfo* found = std::get<addrinfo*>(resolved);
  std::string last_error = "could not resolve to any address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto attempt = connect_address(a->ai_addr, a->ai_addrlen, deadline);
    if (auto* fd = std::get_if<Fd>(&attempt)) return std::move(*fd);
    last_error = std::get<std::string>(attempt);
    // A deadline that passes while one address is being tried ends the search, and the last
    // connect error is returned.
    if (Clock::now() >= deadline) break;
  }
  return last_error;
}

bool is_ip_address(const std::string& text) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace ombrelan::grpc_exec
