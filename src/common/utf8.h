#pragma once
// UTF-8 checks and repair of bytes from outside (header values, file contents, peers' texts).

#include <string>
#include <string_view>

namespace ombrelan::common {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool utf8_is_valid(std::string_view bytes);

// `bytes` decoded as UTF-8 with every invalid sequence replaced by U+FFFD (EF BF BD): each maximal
// subpart of an ill-formed sequence gives one U+FFFD, as the Encoding Standard's decoder does. Valid
// input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ombrelan::common
