/*
 * Checks and splits the parts of a gRPC target: a DNS-name check, a URI-authority check, removal
 * of IPv6 brackets, splitting into host and port, and a check of an HTTP request path. Each check
 * walks the text once and refuses at the first byte or shape it does not allow.
 */
#include "grpc_exec/target.h"

#include "common/quote.h"
#include "grpc_exec/channel.h"
#include "grpc_exec/text.h"

namespace ombrelan::grpc_exec {

bool is_dns_name(std::string_view name) {
  // The trailing dot of a fully qualified name is dropped before the 253-byte limit is applied.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  bool all_digits = true;
  // Using <= lets the last label, which has no dot after it, be read; after that label, start
  // becomes size + 1 and the loop ends. An empty label, as in "a..b" or a leading dot, is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    all_digits = true;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    start = end + 1;
  }
  return !all_digits;  // the last label may not be all digits
}

bool is_uri_authority(std::string_view authority) {
  static constexpr std::string_view others = "-._~!$&'()*+,;=:@[]";
  int colons = 0;
  bool open = false, closed = false;
  for (const char c : authority) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && others.find(c) == std::string_view::npos) return false;
    if (c == ':') {
      // Up to 8 colons are allowed, which leaves room for an IPv6 address inside brackets.
      if (++colons > 8) return false;
    } else if (c == '[') {
      if (open) return false;
      open = true;
    } else if (c == ']') {
      if (!open || closed) return false;
      closed = true;
      // Colons inside the brackets, or in user info before "@", do not count toward the port
      // colon, and the final check allows only one port colon.
      colons = 0;
    } else if (c == '@') {
      colons = 0;
    }
  }
  // For example, "[::1]:443" passes, "a:b:c" ends with 2 colons and is refused, and "user@" is
  // refused for its trailing "@".
  return open == closed && colons <= 1 && !authority.empty() && authority.back() != '@';
}

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::variant<Target, std::string> parse_target(std::string_view target) {
  std::string_view text = trim(target);
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  const std::string_view authority = text.substr(0, text.find('/'));
  if (authority.empty()) return std::string("The gRPC target is required");

  // A leading "+" is allowed. The value is checked against 65535 after each digit, so a long run
  // of digits cannot overflow: "443" gives 443, while "" and "70000" are refused.
  const auto read_port = [&](std::string_view port) -> std::variant<Target, std::string> {
    std::string_view digits = port;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    bool good = !digits.empty();
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        good = false;
        break;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) {
        good = false;
        break;
      }
    }
    if (!good) return "Invalid gRPC port in " + common::quote(target);
    return Target{"", static_cast<std::uint16_t>(value)};
  };

  Target parsed;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "Invalid gRPC target " + common::quote(target);
    // The host keeps its brackets here; strip_brackets removes them.
    parsed.host = std::string(authority.substr(0, close + 1));
    // A port is read only when ":" follows the "]" directly; otherwise the port keeps the value
    // Target starts with.
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      auto port = read_port(authority.substr(close + 2));
      if (auto* error = std::get_if<std::string>(&port)) return std::move(*error);
      parsed.port = std::get<Target>(port).port;
    }
    return parsed;
  }
  // rfind takes the last colon, so "a:b:443" gives host "a:b" and port 443.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    parsed.host = std::string(authority);
    return parsed;
  }
  parsed.host = std::string(authority.substr(0, colon));
  auto port = read_port(authority.substr(colon + 1));
  if (auto* error = std::get_if<std::string>(&port)) return std::move(*error);
  parsed.port = std::get<Target>(port).port;
  return parsed;
}

bool is_http_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Blanks, control bytes, DEL, bytes from 128 up and "#" are refused anywhere in the path.
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
  }
  return true;
}

}  // namespace ombrelan::grpc_exec
