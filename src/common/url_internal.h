#pragma once
// Internal entry points of the URL parser, for its tests and fuzz target.

#include <string_view>

#include "common/url.h"

namespace ombrelan::common::url_detail {

// parse_url without the quick route for common absolute URLs: always the full state machine. The
// two must agree on every input.
UrlParseResult parse_url_full(std::string_view input);

}  // namespace ombrelan::common::url_detail
