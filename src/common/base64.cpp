/*
 * Encodes three input bytes at a time through a compile-time table of character pairs and decodes
 * through a compile-time 256-entry table in which kInvalid marks every byte outside the alphabet.
 * Encoding builds its text in stack blocks before appending, and base64_encode only wraps
 * base64_encode_append. Decoding rejects bad length, bad characters, misplaced padding and stray
 * trailing bits.
 */
#include "common/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace ombrelan::common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Every byte maps to kInvalid except the 64 alphabet characters, which map to their index: 'A'
// gives 0 and '/' gives 63. '=' stays kInvalid, so padding is accepted only where base64_decode
// looks for it.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

std::uint8_t value_of(char c) { return kDecode[static_cast<unsigned char>(c)]; }

// The two characters of every 12-bit value: three bytes are written with two look-ups.
constexpr std::array<char, 2 * 4096> make_pair_table() {
  std::array<char, 2 * 4096> table{};
  for (std::size_t v = 0; v < 4096; ++v) {
    // The top six bits of the 12-bit value pick the first character and the low six bits the
    // second: v = 4095 gives "//" and v = 64 gives "BA".
    table[2 * v] = kAlphabet[v >> 6];
    table[2 * v + 1] = kAlphabet[v & 63];
  }
  return table;
}
constexpr auto kPairs = make_pair_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(bytes, out);
  return out;
}

void base64_encode_append(std::string_view bytes, std::string& out) {
  // The text is written a block at a time on the stack and appended: growing `out` with resize()
  // would first zero-fill all that the text then overwrites, a second pass over a big body's text.
  constexpr std::size_t block_groups = 1024;
  char block[block_groups * 4];
  // This reserves the exact final length: four characters per started group of three, so 4 bytes
  // need (4+2)/3*4 = 8 more characters.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t groups = bytes.size() / 3;
  while (groups > 0) {
    // A block holds at most 1024 groups, or 4096 characters, so any input size is handled in
    // several passes over the same buffer.
    const std::size_t take = std::min(groups, block_groups);
    char* o = block;
    for (const unsigned char* end = in + take * 3; in != end; in += 3) {
      // The three bytes form a 24-bit number, whose top 12 bits (n >> 12) and low 12 bits (n &
      // 0xFFF) each give two characters.
      const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
      std::memcpy(o, &kPairs[2 * (n >> 12)], 2);
      std::memcpy(o + 2, &kPairs[2 * (n & 0xFFF)], 2);
      o += 4;
    }
    out.append(block, take * 4);
    groups -= take;
  }
  // After the loop, `in` points at the one or two bytes left over. For the single byte 0x4D, n is
  // 0x4D0000 and the text is "TQ==".
  const std::size_t rest = bytes.size() % 3;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{in[0]} << 16;
    if (rest == 2) n |= std::uint32_t{in[1]} << 8;
    const char last[4] = {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63],
                          rest == 2 ? kAlphabet[(n >> 6) & 63] : '=', '='};
    out.append(last, 4);
  }
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Only lengths that are a multiple of four pass, and "" returns no bytes before the padding
  // check reads text[size-2].
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::size_t padding = 0;
  // The padding is counted from the last two characters only. An '=' anywhere else decodes to
  // kInvalid and fails. "TQ==" has padding 2 and gives 4/4*3-2 = 1 byte.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::string out;
  out.resize(text.size() / 4 * 3 - padding);
  char* o = out.data();
  // A padded final quartet is left out of the loop and decoded alone below.
  const std::size_t full = text.size() - (padding ? 4 : 0);
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint8_t a = value_of(text[i]), b = value_of(text[i + 1]), c = value_of(text[i + 2]),
                       d = value_of(text[i + 3]);
    if ((a | b | c | d) & 0x80) return std::nullopt;  // kInvalid is the only value with the top bit
    const std::uint32_t n = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>(n >> 8);
    *o++ = static_cast<char>(n);
  }
  if (padding) {
    const std::string_view last = text.substr(full);
    const std::uint8_t a = value_of(last[0]), b = value_of(last[1]);
    if ((a | b) & 0x80) return std::nullopt;
    if (padding == 2) {
      if (b & 0x0F) return std::nullopt;  // bits beyond the one byte must be zero
      *o++ = static_cast<char>((a << 2) | (b >> 4));
    } else {
      const std::uint8_t c = value_of(last[2]);
      // With one '=', the third character carries two bits beyond the second byte, and these must
      // be zero.
      if ((c & 0x80) || (c & 0x03)) return std::nullopt;
      *o++ = static_cast<char>((a << 2) | (b >> 4));
      *o++ = static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
    }
  }
  return out;
}

}  // namespace ombrelan::common
