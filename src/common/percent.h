#pragma once
// Percent-decoding, shared by the URL parser and by everything that reads URL pieces.

#include <string>
#include <string_view>

namespace ombrelan::common {

// The value of a hexadecimal digit (either case), or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// "%" followed by two hexadecimal digits becomes that byte; any other "%" stays as it is.
inline std::string percent_decode(std::string_view input) {
  const auto hex = hex_digit_value;
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex(input[i + 1]) >= 0 && hex(input[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(input[i + 1]) * 16 + hex(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace ombrelan::common
