#pragma once
// Checks of a target's parts before connecting. (Target parsing itself is declared in channel.h.)

#include <string>
#include <string_view>

namespace ombrelan::grpc_exec {

// A DNS name as TLS takes it: labels of letters, digits, "-" and "_", 1 to 63 bytes, not beginning or
// ending with "-", at most 253 bytes in all; one final "." allowed.
bool is_dns_name(std::string_view name);

// Whether "host:port" is the authority of a URI as the URI grammar allows it: only URI characters (no
// blank, control, quote, backslash, "<", ">", "^", "`", "{", "|", "}" or byte from 128 up), brackets
// only around the host, at most one ":" after them, and no "%" (only IPv6 zone ids use one, which
// cannot be connected to here).
bool is_uri_authority(std::string_view authority);

// `host` without the brackets around an IPv6 address.
std::string strip_brackets(std::string host);

}  // namespace ombrelan::grpc_exec
