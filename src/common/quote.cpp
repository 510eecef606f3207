#include "common/quote.h"

#include <cstdio>

#include "common/utf8_decode.h"

namespace ombrelan::common {
namespace {

// Writes a backslash, `kind` and the value in lower-case hex without leading zeros inside braces;
// even a full 32-bit value needs only 12 characters plus the terminator, which fits the 16-byte
// buffer.
void append_hex_escape(std::string& out, char kind, std::uint32_t value) {
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "\\%c{%x}", kind, static_cast<unsigned>(value));
  out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    const auto step = utf8_decode_one(value, i);
    // A negative code point marks bytes that are not valid UTF-8; each of the step's bytes is
    // escaped on its own, so 0xFF gives \x{ff}.
    if (step.code_point < 0) {
      for (std::size_t k = 0; k < step.length; ++k) {
        append_hex_escape(out, 'x', static_cast<unsigned char>(value[i + k]));
      }
    } else {
      const auto cp = static_cast<std::uint32_t>(step.code_point);
      switch (cp) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case 0: out.append("\\0"); break;
        case '\t': out.append("\\t"); break;
        case '\r': out.append("\\r"); break;
        case '\n': out.append("\\n"); break;
        default:
          if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            append_hex_escape(out, 'u', cp);
          } else {
            out.append(value.substr(i, step.length));
          }
      }
    }
    i += step.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace ombrelan::common
