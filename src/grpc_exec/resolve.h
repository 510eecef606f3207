#pragma once
// Name lookup and the TCP connection to a target's host.

#include "grpc_exec/socket.h"

#include <cstdint>
#include <string>
#include <variant>

namespace ombrelan::grpc_exec {

// Resolves `host` (brackets removed) and connects to the first address that accepts.
std::variant<Fd, std::string> open_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline);

// Whether `text` is an IPv4 or IPv6 address (without brackets).
bool is_ip_address(const std::string& text);

}  // namespace ombrelan::grpc_exec
