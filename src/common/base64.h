#pragma once
// Standard Base64 (RFC 4648 section 4: alphabet "A-Z a-z 0-9 + /", "=" padding), the form bytes take
// in every command's "…Base64" fields.

#include <optional>
#include <string>
#include <string_view>

namespace ombrelan::common {

// The Base64 text of `bytes`, padded to a multiple of four characters ("" for no bytes).
std::string base64_encode(std::string_view bytes);
// The same text, appended to `out`.
void base64_encode_append(std::string_view bytes, std::string& out);

// The bytes of `text`, or nullopt unless `text` is canonical standard Base64: a multiple of four
// characters from the standard alphabet, "=" only as one or two characters of padding at the end,
// and zero bits in whatever the last character carries beyond the data. Nothing else is allowed: no
// white space, no line breaks, no missing padding, no URL-safe alphabet. "" decodes to no bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ombrelan::common
