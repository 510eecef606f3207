/*
 * Unicode-aware text helpers built on GLib, plus the conversion between HTTP headers and gRPC
 * metadata. trim walks whole UTF-8 characters in from both ends using space_length, and case
 * mapping falls back to ASCII for invalid UTF-8. outgoing_metadata checks and encodes request
 * headers, and headers_from_metadata turns received metadata into displayable headers.
 */
#include "grpc_exec/text.h"

#include "common/base64.h"
#include "common/quote.h"

#include <glib.h>

#include <memory>

namespace ombrelan::grpc_exec {
namespace {

// The length of the UTF-8 sequence at `p` when it is a Unicode white-space character, else 0.
std::size_t space_length(std::string_view text, std::size_t at) {
  const char* p = text.data() + at;
  const char* end = text.data() + text.size();
  const gunichar c = g_utf8_get_char_validated(p, end - p);
  // Invalid (-1) or incomplete (-2) UTF-8 never counts as white space, so trimming stops there.
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
  // U+0085 is counted as white space in addition to what g_unichar_isspace accepts.
  if (!g_unichar_isspace(c) && c != 0x85) return 0;
  return static_cast<std::size_t>(g_utf8_next_char(p) - p);
}

std::string glib_text(gchar* owned) {
  // The holder frees the GLib string on every path, including after the copy is made.
  std::unique_ptr<gchar, decltype(&g_free)> holder(owned, g_free);
  return owned == nullptr ? std::string() : std::string(owned);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_length(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The last character must be one complete white-space sequence that ends exactly at `end`; a
    // stray continuation byte or an invalid byte stops the trimming.
    if (space_length(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string to_lower(std::string_view text) {
  // Invalid UTF-8 is mapped byte by byte in ASCII, and every non-ASCII byte is left as it is.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
  }
  return glib_text(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
}

std::string to_upper(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(g_ascii_toupper(c));
    return out;
  }
  return glib_text(g_utf8_strup(text.data(), static_cast<gssize>(text.size())));
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

std::optional<std::string> decode_base64_lenient(std::string_view text) {
  std::string padded(text);
  // A remainder of 1 can never be Base64, while remainders of 2 and 3 get the padding they lack:
  // "YQ" becomes "YQ==" and decodes to "a".
  switch (padded.size() % 4) {
    case 0: break;
    case 2: padded += "=="; break;
    case 3: padded += "="; break;
    default: return std::nullopt;
  }
  return common::base64_decode(padded);
}

std::string encode_base64_unpadded(std::string_view bytes) {
  std::string text = common::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

OutgoingMetadata outgoing_metadata(const std::vector<HttpHeader>& headers) {
  OutgoingMetadata out;
  for (const auto& header : headers) {
    std::string key = to_lower(trim(header.name));
    // Entries whose name trims to nothing are skipped, not refused.
    if (key.empty()) continue;
    bool good = is_header_name(key);
    // "-bin" values are binary and are not checked. Other values may not hold control bytes other
    // than tab, or DEL, but bytes from 128 up pass.
    if (good && !ends_with(key, "-bin")) {
      for (const char ch : header.value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) good = false;
      }
    }
    if (!good) {
      // On the first bad entry, every entry gathered so far is dropped, so the result holds either
      // all of the metadata or none of it.
      out.entries.clear();
      out.error = "Invalid gRPC metadata " + common::quote(key);
      return out;
    }
    std::string value = ends_with(key, "-bin") ? encode_base64_unpadded(header.value) : header.value;
    out.entries.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::vector<HttpHeader> headers_from_metadata(const Metadata& metadata) {
  std::vector<HttpHeader> headers;
  for (const auto& [key, value] : metadata) {
    if (key == "grpc-status" || key == "grpc-message" || key == "grpc-status-details-bin") continue;
    HttpHeader header{key, ""};
    if (ends_with(key, "-bin")) {
      // A "-bin" value that does not decode keeps its entry with an empty value; one that decodes
      // is re-encoded with padding.
      if (auto bytes = decode_base64_lenient(value)) header.value = common::base64_encode(*bytes);
    } else {
      bool visible = true;
      for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) visible = false;
      }
      // A value with other bytes is listed with an empty value rather than left out.
      if (visible) header.value = value;
    }
    headers.push_back(std::move(header));
  }
  return headers;
}

}  // namespace ombrelan::grpc_exec
