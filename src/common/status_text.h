#pragma once
// Reason phrases of HTTP status codes, as the HTTP executor reports them.

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrelan::common {

// The reason phrase of `code` ("OK", "Non Authoritative Information", "I'm a teapot"), or "" for a
// code without one.
std::string_view reason_phrase(std::uint16_t code);

// The code in decimal, one blank and its reason phrase ("404 Not Found"); the digits alone for a code
// without a reason phrase ("299").
std::string status_text(std::uint16_t code);

}  // namespace ombrelan::common
