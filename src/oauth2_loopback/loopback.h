#pragma once
// The pieces of the sign-in receiver that need no network: reading the callback URL, the address to
// listen on, and reading the browser's request line and its query parameters.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ombrelan::oauth2_loopback {

// Where the provider sends the browser back to: a loopback host, an explicit port and the path.
struct Loopback {
  std::string host;  // "127.0.0.1", "localhost" or "::1"
  std::uint16_t port = 0;
  std::string path;  // in the form of `comparable_path` ("/r%C3%BCck" for "/rück"); "/" when the URL has none

  bool operator==(const Loopback&) const = default;
};

// The query parameters of the callback request, decoded; a later name replaces an earlier one.
using QueryParams = std::map<std::string, std::string>;

inline constexpr std::string_view kCallbackUrlText =
    "The callback URL must be a loopback address with a port, e.g. http://127.0.0.1:8765/callback.";

// Reads the callback URL ("http://" + loopback host + ":" + port + optional path). The error is
// always kCallbackUrlText.
std::optional<Loopback> parse_loopback(std::string_view url);

// A path of an http URL as the URL Standard writes it, the form a browser requests it in: characters
// outside the path's set percent-encoded ("/a b" gives "/a%20b"), "\\" read as "/", dot segments
// resolved; existing percent escapes are kept as they are. A text not beginning with "/" (a request
// target "*" or "http://h/x") is given back as it is.
std::string serialised_path(std::string_view path);

// The form in which the callback path and a requested path are compared: the path as the URL Standard
// writes it, then every escape of a printable ASCII character that means nothing special in a path
// decoded ("/a%7Cb" and "/a|b" give "/a|b") and the hexadecimal digits of the other escapes upper-cased.
// Browsers differ in which of those characters they escape (Chromium writes "|", "^", "{" and "}"
// escaped, the URL Standard leaves "|" as it is), so a path is matched whichever way it was written.
// Escapes of "/", "?", "#", "%", "\", white space, control characters and bytes outside ASCII stay.
std::string comparable_path(std::string_view path);

// "[::1]:<port>" for the IPv6 loopback, "127.0.0.1:<port>" otherwise ("localhost" is served on IPv4).
std::string bind_address(const Loopback& loopback);

// Reads the first line of a request head: the path and the query parameters of a GET request, or
// nothing when the line is not a GET with a target.
std::optional<std::pair<std::string, QueryParams>> parse_request_target(std::string_view head);

// One piece of a query: "+" is a blank, "%" and two hex digits a byte, any other "%" stays; the bytes
// are then read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view piece);

}  // namespace ombrelan::oauth2_loopback
