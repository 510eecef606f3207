#include "local_model/base_url.h"

#include "http_exec/header_text.h"
#include "lib/call.h"

namespace ombrelan::local_model {

namespace {

constexpr std::string_view not_local_text = "Local models must run on this computer (localhost or 127.0.0.1).";

bool is_local_host(const common::Url& url) {
  std::string_view host = url.hostname();
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  switch (url.host_kind()) {
    // The parser lower-cases domains, so "LOCALHOST" is here as "localhost"; "localhost." is not it.
    case common::HostKind::domain: return host == "localhost";
    // Every IPv4 form ("2130706433", "0x7f.1") is serialised as four decimal numbers.
    case common::HostKind::ipv4: return host.starts_with("127.");
    // The serialiser's compressed form; an IPv4-mapped address is written "::ffff:7f00:1".
    case common::HostKind::ipv6: return host == "::1";
    default: return false;
  }
}

}  // namespace

common::Url local_base_url(std::string_view text) {
  text = http_exec::trim_white_space(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  auto parsed = common::parse_url(text);
  if (!parsed.url) throw lib::CommandError("Invalid local model URL: " + std::string(common::describe(parsed.error)));
  common::Url url = std::move(*parsed.url);
  if (url.scheme() != "http" && url.scheme() != "https") {
    throw lib::CommandError("The local model URL must start with http:// or https://");
  }
  if (!is_local_host(url)) throw lib::CommandError(std::string(not_local_text));
  return url;
}

std::string endpoint(const common::Url& base, std::string_view path) {
  std::string address = base.href();
  while (address.ends_with('/')) address.pop_back();
  address += '/';
  address += path;
  return address;
}

}  // namespace ombrelan::local_model
