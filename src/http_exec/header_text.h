#pragma once
// Small text rules of HTTP/1.1 messages: tokens, field values, trimming, the status line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrelan::http_exec {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Without spaces and tabs at either end (a field value's optional white space).
std::string_view trim_ows(std::string_view text);

// Without Unicode white space (U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at either end.
std::string_view trim_white_space(std::string_view text);

// A non-empty run of token characters: a method or a field name.
bool is_token(std::string_view text);

// True when `value` can be sent as a field value: no control characters but the tab (no CR, LF, NUL).
bool is_field_value(std::string_view value);

// The three-digit code of a status line such as "HTTP/1.1 404 Not Found\r\n"; 0 when there is none.
std::uint16_t parse_status_line(std::string_view line);

// The value of a Content-Length field, when it is a plain decimal number.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace ombrelan::http_exec
