// libFuzzer target for the URL parser (built by `make fuzz` with clang). Checks, for any input:
// nothing crashes or trips a sanitizer, the quick route for common URLs agrees with the full parser,
// and a parsed URL's href parses again to the same href, with or without a base and after a setter.
//
// The input is "<url>" or "<url>\0<base>" or "<url>\0<base>\0<setter value>".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "common/url.h"
#include "common/url_internal.h"

using ombrelan::common::parse_url;
using ombrelan::common::Url;

namespace {

void check_round_trip(const Url& url) {
  const std::string href = url.href();
  const auto again = parse_url(href);
  if (!again.url || again.url->href() != href) {
    std::fprintf(stderr, "href does not parse to itself: %s -> %s\n", href.c_str(),
                 again.url ? again.url->href().c_str() : "failure");
    std::abort();
  }
}

std::string_view next_part(std::string_view& data) {
  const auto nul = data.find('\0');
  const std::string_view part = data.substr(0, nul);
  data = nul == std::string_view::npos ? std::string_view() : data.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const std::string_view input = next_part(data);
  const std::string_view base = next_part(data);
  const std::string_view value = data;

  const auto alone = parse_url(input);
  if (alone.url) check_round_trip(*alone.url);
  const auto full = ombrelan::common::url_detail::parse_url_full(input);
  if (alone.url.has_value() != full.url.has_value() || (alone.url && !(*alone.url == *full.url))) {
    std::fprintf(stderr, "the quick route and the full parser disagree\n");
    std::abort();
  }
  const auto based = parse_url(input, base);
  if (!based.url) return 0;
  check_round_trip(*based.url);

  using Setter = bool (Url::*)(std::string_view);
  static constexpr Setter kSetters[] = {&Url::set_protocol, &Url::set_username, &Url::set_password,
                                        &Url::set_host,     &Url::set_hostname, &Url::set_port,
                                        &Url::set_pathname, &Url::set_search,   &Url::set_hash};
  for (const auto setter : kSetters) {
    Url url = *based.url;
    (url.*setter)(value);
    check_round_trip(url);
  }
  return 0;
}
