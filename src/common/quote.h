#pragma once
// Quoting of a user's value inside an error text.

#include <string>
#include <string_view>

namespace ombrelan::common {

// `value` in double quotes, with a backslash before `"` and `\`, the escapes \0 \t \r \n, and every
// other control character (U+0001–U+001F, U+007F–U+009F) as \u{hex} with lower-case hex digits and no
// leading zeros (U+001B gives \u{1b}). Other characters are kept as they are. A byte that is not
// part of valid UTF-8 is written as \x{hex} (0xFF gives \x{ff}), so the result is always valid UTF-8.
// Example: quote("GE T") == "\"GE T\"", quote("a\"b\x01") == "\"a\\\"b\\u{1}\"".
std::string quote(std::string_view value);

}  // namespace ombrelan::common
