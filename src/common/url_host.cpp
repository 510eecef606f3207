/*
 * Parses a URL host and writes it back in the form the URL Standard serialises. parse_host chooses
 * a path from the first character and whether the scheme is special. Bracketed text goes through
 * the IPv6 parser and is rewritten in compressed form. A non-special host is checked for forbidden
 * characters and percent-encoded as opaque. A special host is percent-decoded and converted to
 * ASCII, through a lower-casing fast path or the one shared ICU UTS #46 handle; it is then read as
 * IPv4 when its last label looks numeric, and otherwise kept as a domain.
 */
#include "common/url_host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/url_percent.h"
#include "common/utf8.h"

namespace ombrelan::common::url_detail {
namespace {

// Characters that make any host invalid, opaque or special.
constexpr bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse every C0 control, '%' and DEL.
constexpr bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool has_forbidden_domain_char(std::string_view s) {
  for (const char c : s) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// `c | 0x20` folds ASCII upper case to lower, so 'A'..'F' match. hex_value assumes is_hex already
// held, e.g. 'B' gives 0x62 - 'a' + 10 = 11.
bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// ---- IPv6 --------------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // Pieces start at zero, so those skipped by "::" need no writing.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  const auto eof = [&] { return p >= n; };

  // A leading ':' is only valid as "::"; compress records the piece index where the zero run goes
  // (1 here).
  if (n > 0 && input[0] == ':') {
    if (n < 2 || input[1] != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!eof()) {
    if (piece_index == 8) return std::nullopt;
    // A ':' at the start of a piece is the second of "::", and only one "::" may appear.
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    // At most four hex digits; a fifth digit is neither '.' nor ':' and fails below.
    while (length < 4 && !eof() && is_hex(input[p])) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (!eof() && input[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<std::uint32_t> piece;
        if (numbers_seen > 0) {
          // Every part after the first needs a dot before it, and there are at most four parts.
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (eof() || !is_digit(input[p])) return std::nullopt;
        while (!eof() && is_digit(input[p])) {
          const auto number = static_cast<std::uint32_t>(input[p] - '0');
          // A part that starts with 0 may not go on: "01" fails.
          if (!piece) {
            piece = number;
          } else if (*piece == 0) {
            return std::nullopt;
          } else {
            piece = *piece * 10 + number;
          }
          if (*piece > 255) return std::nullopt;
          ++p;
        }
        // Two parts make one piece: "1.2" gives 0x0102, and the index moves on after the second
        // and fourth parts.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A single ':' after a piece needs more input, so "1:" fails while "1::" reaches the compress
    // branch.
    if (!eof() && input[p] == ':') {
      ++p;
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Pieces after the gap move to the end. For "1::2", pieces [1,2] give piece_index 2 and compress
  // 1, so one swap of address[7] with address[1] yields 1,0,0,0,0,0,0,2.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // The piece before has already written its ':', so only one more is needed unless the run
    // starts the address. ignore0 then skips the rest of the run, and 1,0,0,0,0,0,0,2 becomes
    // "[1::2]".
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const std::uint16_t v = address[i];
    bool started = false;
    // Lower-case hex without leading zeros; the shift == 0 case writes "0" for a zero piece.
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (v >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- IPv4 --------------------------------------------------------------------------------------

// A value above 2^32 is reported as 2^32 + 1: too large for any part, and no overflow on the way.
constexpr std::uint64_t kTooLarge = (std::uint64_t{1} << 32) + 1;

// "0x"/"0X" selects hex, and a leading '0' with more characters selects octal; otherwise the radix
// is decimal. A bare "0x" leaves no digits and gives 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (c >= '0' && c < static_cast<char>('0' + std::min(radix, 10u))) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Clamping keeps `value * radix` far below 64-bit wraparound.
    if (value > kTooLarge) value = kTooLarge;
  }
  return value;
}

// Whether the host is to be read as an IPv4 address: its last label (ignoring one trailing empty
// label) is all digits or a well-formed IPv4 number.
bool ends_in_number(std::string_view host) {
  // One trailing dot is ignored, so "1.2.3.4." is still numeric.
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
    if (host.find('.') == std::string_view::npos && host.empty()) return false;
  }
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (const char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  // One trailing dot is allowed. Empty parts elsewhere ("1..2") fail because an empty number is
  // refused.
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    const auto dot = input.find('.');
    const std::string_view part = input.substr(0, dot);
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    input.remove_prefix(dot + 1);
  }
  // Every part but the last must fit a byte.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes that remain: one part allows below 2^32, four parts allow below
  // 256. "1.65536" gives (1 << 24) + 65536, which is 1.1.0.0. A clamped kTooLarge always fails
  // here.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Four decimal bytes, most significant first.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

// ---- Domains -----------------------------------------------------------------------------------

bool starts_with_xn(std::string_view label) {
  // Case-insensitive "xn--" prefix.
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// The common case in one pass: an ASCII domain of allowed characters without Punycode labels only
// needs lower case. False (and `out` unusable) for anything else.
bool lower_plain_ascii_domain(std::string_view domain, std::string& out) {
  // Lowercases as it checks. Punycode labels are refused here so that ICU validates them, and an
  // empty domain also goes to the full path.
  out.resize(domain.size());
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80 || is_forbidden_domain_char(c)) return false;
    if (label_start && (c == 'x' || c == 'X') && starts_with_xn(domain.substr(i))) return false;
    label_start = c == '.';
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return !out.empty();
}

// UTS #46 processing with the URL Standard's options: CheckBidi and CheckJoiners on, CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off, nontransitional. One instance serves every thread.
const UIDNA* url_idna() {
  // A function-local static is initialised once even across threads. If opening fails, nullptr
  // stays and every non-plain domain is refused.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// The errors ICU reports for the checks the URL Standard turns off: hyphens and DNS lengths.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Unicode ToASCII as the URL Standard runs it. An all-ASCII domain without Punycode labels only needs
// lower case.
std::optional<UrlError> domain_to_ascii(std::string_view domain, std::string& out) {
  if (lower_plain_ascii_domain(domain, out)) return std::nullopt;
  // The ASCII characters pass the mapping unchanged; those that are forbidden fail either way.
  if (has_forbidden_domain_char(domain)) return UrlError::invalid_domain_character;
  const UIDNA* idna = url_idna();
  // The cap keeps domain.size() * 4 + 64 and the lengths passed to ICU within int32_t.
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return UrlError::invalid_international_domain_name;
  }
  const auto length = static_cast<int32_t>(domain.size());
  // Mapping can lengthen the text; Punycode of a label is never more than four bytes a character.
  out.resize(domain.size() * 4 + 64);
  // On the first overflow, ICU's `written` is the length needed, and the second attempt uses it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = uidna_nameToASCII_UTF8(idna, domain.data(), length, out.data(),
                                                   static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(written));
      continue;
    }
    // Any error outside the ignored set, such as a bidi or joiner violation, refuses the domain.
    if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0) {
      return UrlError::invalid_international_domain_name;
    }
    out.resize(static_cast<std::size_t>(written));
    break;
  }
  if (out.empty()) return UrlError::invalid_international_domain_name;
  // Mapping can produce characters absent from the input, so the output is checked again.
  if (has_forbidden_domain_char(out)) return UrlError::invalid_domain_character;
  return std::nullopt;
}

}  // namespace

// `out` is written only on success; each error return leaves it as it was.
std::optional<UrlError> parse_host(std::string_view input, bool special, ParsedHost& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return UrlError::invalid_ipv6_address;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return UrlError::invalid_ipv6_address;
    out.serialized = serialize_ipv6(*address);
    out.kind = HostKind::ipv6;
    return std::nullopt;
  }
  // Opaque hosts accept '%' and controls outside the forbidden set, and those controls are
  // percent-encoded.
  if (!special) {
    for (const char c : input) {
      if (is_forbidden_host_char(static_cast<unsigned char>(c))) return UrlError::invalid_domain_character;
    }
    out.serialized.clear();
    percent_encode_append(out.serialized, input, kC0ControlSet);
    out.kind = HostKind::opaque;
    return std::nullopt;
  }
  std::string ascii;
  if (input.find('%') == std::string_view::npos) {
    if (const auto error = domain_to_ascii(input, ascii)) return error;  // the input is valid UTF-8
  } else {
    std::string decoded = percent_decode(input);
    // Decoded bytes need not be UTF-8, so invalid sequences are replaced before ICU sees them.
    if (!utf8_is_valid(decoded)) decoded = utf8_lossy(decoded);
    if (const auto error = domain_to_ascii(decoded, ascii)) return error;
  }
  if (ends_in_number(ascii)) {
    const auto address = parse_ipv4(ascii);
    if (!address) return UrlError::invalid_ipv4_address;
    out.serialized = serialize_ipv4(*address);
    out.kind = HostKind::ipv4;
    return std::nullopt;
  }
  out.serialized = std::move(ascii);
  out.kind = HostKind::domain;
  return std::nullopt;
}

}  // namespace ombrelan::common::url_detail
