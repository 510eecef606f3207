/*
 * Checks and repairs UTF-8, skipping runs of ASCII eight bytes at a time and handing each
 * non-ASCII character to utf8_decode_one. utf8_lossy first runs the check, so valid input is only
 * copied. Otherwise it rebuilds the string, with one U+FFFD for each ill-formed subpart.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

#include "common/utf8_decode.h"

namespace ombrelan::common {
namespace {

// Length of the leading run of ASCII bytes, eight at a time.
std::size_t ascii_prefix(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, bytes.data() + i, 8);
    // The mask tests the high bit of each of the eight bytes. A set bit stops the fast loop, and
    // the byte loop below then finds the exact first non-ASCII byte.
    if (chunk & 0x8080808080808080ULL) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool utf8_is_valid(std::string_view bytes) {
  std::size_t i = ascii_prefix(bytes);
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      i += ascii_prefix(bytes.substr(i));
      continue;
    }
    const auto step = utf8_decode_one(bytes, i);
    if (step.code_point < 0) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::size_t i = ascii_prefix(bytes);
  // Input that is all ASCII, or valid after its ASCII start, is returned as a copy with no
  // per-character work.
  if (i == bytes.size() || utf8_is_valid(bytes.substr(i))) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    const auto step = utf8_decode_one(bytes, i);
    if (step.code_point < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(i, step.length));
    }
    // step.length is at least 1, even for an ill-formed byte, so the loop always moves forward.
    i += step.length;
  }
  return out;
}

}  // namespace ombrelan::common
