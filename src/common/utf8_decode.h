#pragma once
// One step of a UTF-8 decoder, shared by the UTF-8, quoting and URL code (not part of the API).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrelan::common {

struct Utf8Step {
  std::int32_t code_point;  // -1 for an ill-formed sequence
  std::size_t length;       // bytes consumed: the character, or the maximal ill-formed subpart (>= 1)
};

// Decodes the character at `bytes[at]` (at < bytes.size()). An ill-formed sequence consumes its
// maximal subpart, as the Encoding Standard's decoder does, so each gives one replacement.
inline Utf8Step utf8_decode_one(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t need;
  std::int32_t cp;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {-1, 1};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (at + k >= bytes.size()) return {-1, k};
    const unsigned char c = byte(at + k);
    if (c < lower || c > upper) return {-1, k};
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, k};
}

// Appends the UTF-8 form of `cp` (a scalar value) to `out`.
template <typename String>
void utf8_append(String& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace ombrelan::common
