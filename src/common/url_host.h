#pragma once
// Host parsing and serialisation of the URL parser (internal to src/common).

#include <optional>
#include <string>
#include <string_view>

#include "common/url.h"

namespace ombrelan::common::url_detail {

struct ParsedHost {
  std::string serialized;  // "example.com", "1.2.3.4", "[::1]", an opaque host
  HostKind kind = HostKind::domain;
};

// The host parser: `input` is the host text as written in the URL (still percent-encoded, with
// the brackets of an IPv6 address). `special` selects domain processing over an opaque host.
// Gives the error on failure.
std::optional<UrlError> parse_host(std::string_view input, bool special, ParsedHost& out);

}  // namespace ombrelan::common::url_detail
