/*
 * Builds the URL parser's percent-encode sets as 256-entry byte tables at compile time, and
 * appends text to a string with each byte of a given set written as %XX. Each set starts from
 * another and adds a few punctuation bytes; the base C0 control set holds every byte below 0x20 or
 * above 0x7E. Percent-decoding is not done here: it comes from common::percent_decode.
 */
#pragma once
// Percent-encode sets and percent-decoding of the URL parser (internal to src/common).

#include <array>
#include <string>
#include <string_view>

#include "common/percent.h"

namespace ombrelan::common::url_detail {

using ByteSet = std::array<bool, 256>;

constexpr ByteSet make_set(const ByteSet& base, std::string_view extra) {
  ByteSet set = base;
  for (const char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr ByteSet make_c0_control_set() {
  ByteSet set{};
  // 0x7F (DEL) and every byte from 0x80 up count as controls, so for example 0x7F is in the set
  // while 0x7E is not.
  for (int c = 0; c < 256; ++c) set[static_cast<std::size_t>(c)] = c < 0x20 || c > 0x7E;
  return set;
}

// Bytes of UTF-8 above 0x7E are in every set, so encoding byte by byte encodes each character's
// UTF-8 form.
inline constexpr ByteSet kC0ControlSet = make_c0_control_set();
inline constexpr ByteSet kFragmentSet = make_set(kC0ControlSet, " \"<>`");
inline constexpr ByteSet kQuerySet = make_set(kC0ControlSet, " \"#<>");
inline constexpr ByteSet kSpecialQuerySet = make_set(kQuerySet, "'");
inline constexpr ByteSet kPathSet = make_set(kQuerySet, "?^`{}");
inline constexpr ByteSet kUserinfoSet = make_set(kPathSet, "/:;=@[\\]|");

inline void percent_encode_append(std::string& out, unsigned char c, const ByteSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set[c]) {
    out.push_back('%');
    // Hex digits are uppercase: byte 0x20 gives "%20", byte 0xC3 gives "%C3".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

inline void percent_encode_append(std::string& out, std::string_view bytes, const ByteSet& set) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The run of bytes that need no escaping is appended in one call instead of one byte at a
    // time.
    std::size_t run = i;
    while (run < bytes.size() && !set[static_cast<unsigned char>(bytes[run])]) ++run;
    out.append(bytes.substr(i, run - i));
    // The run reaching the end means nothing is left to escape. Otherwise bytes[run] is in the
    // set: for "a b" with kQuerySet this appends "a", then "%20", then "b".
    if (run == bytes.size()) break;
    percent_encode_append(out, static_cast<unsigned char>(bytes[run]), set);
    i = run + 1;
  }
}

using common::percent_decode;

}  // namespace ombrelan::common::url_detail
