/*
 * Parses and normalises what an OAuth loopback redirect needs: the callback URL given to the
 * command, and the first line of a request that reaches the listener. parse_loopback accepts only
 * an http URL with a loopback host and an explicit port, and keeps its path in the form
 * comparable_path produces. comparable_path serialises a path through the URL parser, then decodes
 * escapes of plain printable bytes and upper-cases the rest. parse_request_target splits a GET
 * request line into its path and query parameters, and percent_decode applies form decoding to
 * each name and value.
 */
#include "oauth2_loopback/loopback.h"

#include <algorithm>
#include <array>

#include "common/percent.h"
#include "common/url.h"
#include "common/utf8.h"

namespace ombrelan::oauth2_loopback {

namespace {

// Accepts 1 to 65535 with an optional leading '+'; stopping once the value passes 65535 keeps the
// 32-bit total from overflowing on long digit strings. Example: "+08080" gives 8080, while "0" and
// "65536" give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Changes only ASCII letters, whatever the C locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}


// Length of the white-space character at the start of `text` (Unicode White_Space, UTF-8), or 0.
std::size_t white_space_at(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  const unsigned char c = byte(0);
  // Space, or a control character from tab to carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  // Packs the first three bytes into one number, so each three-byte sequence is compared as a
  // single value.
  const std::uint32_t code = (std::uint32_t{c} << 16) | (std::uint32_t{byte(1)} << 8) | byte(2);
  static constexpr std::array<std::uint32_t, 6> singles = {0xE19A80,   // U+1680
                                                           0xE280A8,   // U+2028
                                                           0xE280A9,   // U+2029
                                                           0xE280AF,   // U+202F
                                                           0xE2819F,   // U+205F
                                                           0xE38080};  // U+3000
  if (code >= 0xE28080 && code <= 0xE2808A) return 3;  // U+2000 to U+200A
  for (std::uint32_t single : singles) {
    if (code == single) return 3;
  }
  return 0;
}

// The first two words of `line`, split at runs of white space.
std::pair<std::string_view, std::optional<std::string_view>> first_two_words(std::string_view line) {
  std::array<std::string_view, 2> words;
  std::size_t found = 0;
  std::size_t i = 0;
  // Stops after two words, so the rest of a request line, such as the HTTP version, is never
  // scanned.
  while (i < line.size() && found < 2) {
    if (std::size_t n = white_space_at(line.substr(i)); n > 0) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < line.size() && white_space_at(line.substr(i)) == 0) ++i;
    words[found++] = line.substr(start, i - start);
  }
  // With fewer than two words the second is nullopt; a blank line gives an empty first word.
  if (found < 2) return {words[0], std::nullopt};
  return {words[0], words[1]};
}

}  // namespace

std::optional<Loopback> parse_loopback(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  // Only plain http is accepted, and the scheme is matched case-sensitively.
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());

  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // A URL without a path gets "/"; the query and fragment are cut off so only the path is kept.
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));

  std::string host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    // A bracketed host must be followed directly by "]:" and a port, so "[::1]" alone is refused.
    const std::size_t close = authority.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    port_text = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = ascii_lower(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
  }
  // Other spellings of loopback, such as "127.1" or "[0:0:0:0:0:0:0:1]", are refused.
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return std::nullopt;
  std::optional<std::uint16_t> port = parse_port(port_text);
  if (!port) return std::nullopt;
  return Loopback{.host = std::move(host), .port = *port, .path = comparable_path(path)};
}

std::string serialised_path(std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);  // "*", "http://h/x": not a path
  // Any host will do: only the path of the result is used.
  const common::UrlParseResult parsed = common::parse_url("http://h" + std::string(path));
  // If the parse fails, the path is kept as given.
  return parsed.url ? std::string(parsed.url->pathname()) : std::string(path);
}

std::string comparable_path(std::string_view path) {
  static constexpr char upper_hex[] = "0123456789ABCDEF";
  // Bytes that may stand unescaped: printable ASCII other than the path and query delimiters, '%'
  // and '\'.
  const auto plain = [](unsigned char c) {
    return c > 0x20 && c < 0x7F && c != '/' && c != '?' && c != '#' && c != '%' && c != '\\';
  };
  const std::string serialised = serialised_path(path);
  std::string out;
  out.reserve(serialised.size());
  for (std::size_t i = 0; i < serialised.size(); ++i) {
    // A '%' needs two more characters after it; near the end of the text it is copied as it is.
    const int high = serialised[i] == '%' && i + 2 < serialised.size() ? common::hex_digit_value(serialised[i + 1]) : -1;
    const int low = high >= 0 ? common::hex_digit_value(serialised[i + 2]) : -1;
    if (low < 0) {
      out += serialised[i];
      continue;
    }
    // Example: "%41" becomes "A", "%2f" becomes "%2F", and "%zz" is copied unchanged.
    if (const auto byte = static_cast<unsigned char>(high * 16 + low); plain(byte)) {
      out += static_cast<char>(byte);
    } else {
      out += {'%', upper_hex[high], upper_hex[low]};
    }
    i += 2;
  }
  return out;
}

std::string bind_address(const Loopback& loopback) {
  const std::string port = std::to_string(loopback.port);
  return loopback.host == "::1" ? "[::1]:" + port : "127.0.0.1:" + port;
}

std::optional<std::pair<std::string, QueryParams>> parse_request_target(std::string_view head) {
  // Only the request line is read; a head without a newline is taken whole.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto [method, target] = first_two_words(line);
  // Any other method, or a line without a target, gives nullopt.
  if (method != "GET" || !target) return std::nullopt;

  const std::size_t question = target->find('?');
  std::string path(target->substr(0, question));
  // A target without '?' gives an empty query, which the loop below turns into no parameters.
  std::string_view query = question == std::string_view::npos ? std::string_view() : target->substr(question + 1);

  QueryParams params;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Empty pieces from "&&" or a trailing "&" are skipped; a name without '=' gets an empty
    // value.
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      // A repeated name keeps its last value.
      params.insert_or_assign(percent_decode(name), percent_decode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::make_pair(std::move(path), std::move(params));
}

std::string percent_decode(std::string_view piece) {
  std::string plus_as_space(piece);
  // Plus signs become spaces before the percent decoding, so "%2B" still decodes to a literal '+'.
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return common::utf8_lossy(common::percent_decode(plus_as_space));
}

}  // namespace ombrelan::oauth2_loopback
