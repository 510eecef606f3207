/*
 * Extracts a link of the program's scheme from a command line and returns the URL in its parsed,
 * re-serialised form.
 */
#include "shell/services/deep_link.h"

#include "common/url.h"
#include "common/utf8.h"

namespace ombrelan::shell {

std::optional<std::string> link_from_arguments(std::span<const std::string> arguments, std::string_view scheme) {
  // Zero arguments or several arguments after the program path yield no link.
  if (arguments.size() != 2) return std::nullopt;
  const std::string& argument = arguments[1];
  if (!common::utf8_is_valid(argument)) return std::nullopt;
  auto parsed = common::parse_url(argument);
  if (!parsed.url || parsed.url->scheme() != scheme) return std::nullopt;
  return parsed.url->href();
}

}  // namespace ombrelan::shell
