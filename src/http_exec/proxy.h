#pragma once
// Choosing the proxy for one request from the environment's proxy settings.

#include <functional>
#include <optional>
#include <string>

#include "common/url.h"

namespace ombrelan::http_exec {

// Reads one environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

struct ProxyChoice {
  std::optional<std::string> proxy;  // the proxy URL to use; nullopt: connect directly
  std::string bad_variable;          // set when the variable that applies does not hold a proxy URL
};

// The proxy for a request to `target`: `http_proxy`/`HTTP_PROXY` for http, `https_proxy`/
// `HTTPS_PROXY` for https, else `all_proxy`/`ALL_PROXY`, unless `no_proxy`/`NO_PROXY` lists the
// host ("*", a host or domain suffix, an IP address or network). Loopback targets (localhost,
// *.localhost, 127.0.0.0/8, ::1) always connect directly.
ProxyChoice choose_proxy(const common::Url& target, const EnvLookup& env);

// True for localhost, *.localhost, 127.0.0.0/8 and ::1 (also as an IPv4-mapped address); a name may
// end in one dot ("localhost.").
bool is_loopback_host(const common::Url& target);

// True for the names localhost and *.localhost, with or without one final dot: names of this computer
// that no name server is asked about.
bool is_localhost_name(const common::Url& target);

}  // namespace ombrelan::http_exec
