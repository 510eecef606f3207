/*
 * Text helpers for HTTP/1.1 messages: ASCII case mapping, two kinds of trimming, checks for tokens
 * and field values, and parsing of the status code and Content-Length. Each works on a string_view
 * and allocates only when it returns a changed copy.
 */
#include "http_exec/header_text.h"

#include <array>

namespace ombrelan::http_exec {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

// Only spaces and tabs are removed; CR and LF stay.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

namespace {

// The length of the white-space character that `text` begins with, or 0.
std::size_t leading_space(std::string_view text) {
  // Single bytes 0x09–0x0D and 0x20 count as white space. The others are the two- and three-byte
  // UTF-8 forms of the characters listed in the header.
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
  if (text.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    return b1 == 0x85 || b1 == 0xa0 ? 2 : 0;
  }
  if (text.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  const auto b2 = static_cast<unsigned char>(text[2]);
  if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
  if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;  // U+205F
  if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that `text` ends with, or 0.
std::size_t trailing_space(std::string_view text) {
  // Tries suffixes of 1, 2 and 3 bytes and keeps the first that is exactly one white-space
  // character. For "a\xc2\xa0", one byte gives 0 and two bytes give 2.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    if (leading_space(text.substr(text.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

// Each loop removes one character at a time until none is left at that end.
std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_field_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes 0x80 and up pass, so UTF-8 values are allowed.
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

std::uint16_t parse_status_line(std::string_view line) {
  const auto space = line.find(' ');
  // Needs three characters after the first space: "HTTP/1.1 404" gives 404, "HTTP/1.1 40" gives 0.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  std::uint16_t code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = static_cast<std::uint16_t>(code * 10 + (line[i] - '0'));
  }
  return code;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim_ows(value);
  // At most 18 digits, so n stays below 10^18 and cannot overflow. A sign, a comma or an empty
  // value gives nullopt.
  if (value.empty() || value.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace ombrelan::http_exec
