/*
 * Chooses the proxy for one request from environment variables: the variable pair for the target's
 * scheme, then all_proxy. Loopback targets and hosts that the no_proxy list matches connect
 * directly. host_of normalizes the target host in one way for both the loopback test and no_proxy
 * matching. IP entries are compared as 16-byte addresses, with IPv4 held in IPv4-mapped form so
 * that one prefix comparison serves both families. A proxy value is parsed as a URL and rewritten
 * with its scheme and port written out, and a value that does not parse is reported by its
 * variable's name instead of being used.
 */
#include "http_exec/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace ombrelan::http_exec {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Only ASCII A–Z are lowered; every other byte, UTF-8 bytes included, passes through unchanged
  // whatever the locale.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// An IP address as 16 bytes (IPv4 as IPv4-mapped IPv6), for prefix comparisons.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  // Brackets are stripped so that entries like "[fd00::1]" parse, since inet_pton rejects them.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string s(text);
  IpAddress ip;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.bytes.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool same_prefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // The mask keeps the top `take` bits of a byte: take 8 gives 0xff, and take 3 gives 0xff00>>3
    // = 0x1fe0, cut to 0xe0. Bits past 128 are ignored because the loop stops after 16 bytes.
    const auto mask = static_cast<unsigned char>(0xff00u >> take);
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// A name that ends in one dot ("localhost.") is the same host as without it.
void drop_final_dot(std::string& name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
}

// The host of `target` as it is compared with NO_PROXY entries: lower case, IPv6 without brackets,
// without a final dot.
std::string host_of(const common::Url& target) {
  std::string host = lower(target.hostname());
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  drop_final_dot(host);
  return host;
}

bool no_proxy_matches(std::string_view list, const common::Url& target) {
  const std::string host = host_of(target);
  const auto host_ip = parse_ip(host);
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = trim(list.substr(0, comma));
    // The last entry has no comma, and the empty view that follows ends the loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // An address or network: "10.0.0.0/8", "::1", "[fd00::1]".
    std::string_view address = entry;
    unsigned bits = 128;
    bool has_bits = false;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
      address = entry.substr(0, slash);
      const std::string digits(entry.substr(slash + 1));
      // An entry whose prefix length is not one to three digits is skipped whole. Three digits
      // also keep stoul within range.
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      bits = static_cast<unsigned>(std::stoul(digits));
      has_bits = true;
    }
    if (const auto ip = parse_ip(address)) {
      if (!host_ip || ip->v4 != host_ip->v4) continue;
      if (ip->v4) bits = has_bits ? std::min(bits, 32u) + 96 : 128;
      if (same_prefix(*ip, *host_ip, std::min(bits, 128u))) return true;
      continue;
    }
    // A name with "/length" is not an address and never matches.
    if (has_bits) continue;

    // A host name or domain suffix: "example.com", ".example.com", "*.example.com"; a port is ignored.
    std::string domain = lower(entry);
    // The colon is taken as the start of a port, so "example.com:8080" compares as "example.com".
    if (const auto colon = domain.rfind(':'); colon != std::string::npos) domain.resize(colon);
    drop_final_dot(domain);
    // "*.example.com" and ".example.com" both reduce to "example.com", which matches that name and
    // any name under it.
    if (domain.starts_with("*.")) domain.erase(0, 1);
    if (domain.starts_with(".")) domain.erase(0, 1);
    if (domain.empty()) continue;
    if (host == domain) return true;
    // The suffix must start at a label boundary: "api.example.com" matches "example.com", but
    // "badexample.com" does not.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// An empty value counts as unset. Names are tried in the order given, so the lower-case variable
// wins over the upper-case one.
const char* first_set(const EnvLookup& env, std::initializer_list<const char*> names, const char** which) {
  for (const char* name : names) {
    const char* value = env(name);
    if (value != nullptr && *value != '\0') {
      *which = name;
      return value;
    }
  }
  return nullptr;
}

// A proxy URL as curl takes it, or nullopt when `value` is not one.
std::optional<std::string> parse_proxy(std::string_view value) {
  value = trim(value);
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = common::parse_url(text);
  if (!parsed.url) return std::nullopt;
  const common::Url& url = *parsed.url;
  static constexpr std::array<std::string_view, 6> schemes = {"http", "https", "socks4", "socks4a", "socks5",
                                                              "socks5h"};
  if (std::find(schemes.begin(), schemes.end(), url.scheme()) == schemes.end()) return std::nullopt;
  if (url.hostname().empty()) return std::nullopt;
  // Only a bare authority is accepted; any path other than "/", a query or a fragment rejects the
  // value.
  if (url.pathname() != "" && url.pathname() != "/") return std::nullopt;
  if (url.query() || url.fragment()) return std::nullopt;
  std::string out(url.scheme());
  out += "://";
  if (url.has_credentials()) {
    out += url.username();
    if (!url.password().empty()) {
      out += ':';
      out += url.password();
    }
    out += '@';
  }
  // The port is always written out: curl's default proxy port is not the scheme's.
  const std::uint16_t port = url.port_or_default().value_or(1080);
  out += url.hostname();
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace

bool is_localhost_name(const common::Url& target) {
  const std::string host = host_of(target);
  // The dot is required, so "mylocalhost" is not a localhost name.
  return host == "localhost" || host.ends_with(".localhost");
}

bool is_loopback_host(const common::Url& target) {
  if (is_localhost_name(target)) return true;
  const std::string host = host_of(target);
  const auto ip = parse_ip(host);
  if (!ip) return false;
  IpAddress loopback6{};
  loopback6.bytes[15] = 1;
  // The whole 16 bytes must equal ::1.
  if (ip->bytes == loopback6.bytes) return true;
  // 127.0.0.0/8, written as IPv4 or as an IPv4-mapped IPv6 address.
  IpAddress mapped{};
  mapped.bytes[10] = mapped.bytes[11] = 0xff;
  mapped.bytes[12] = 127;
  return same_prefix(*ip, mapped, 104);
}

ProxyChoice choose_proxy(const common::Url& target, const EnvLookup& env) {
  ProxyChoice choice;
  // Loopback is tested before any variable is read, so neither no_proxy nor a malformed proxy
  // value affects it.
  if (is_loopback_host(target)) return choice;

  const char* which = nullptr;
  // Every scheme other than "https" uses the http_proxy pair.
  const char* value = target.scheme() == "https" ? first_set(env, {"https_proxy", "HTTPS_PROXY"}, &which)
                                                 : first_set(env, {"http_proxy", "HTTP_PROXY"}, &which);
  if (value == nullptr) value = first_set(env, {"all_proxy", "ALL_PROXY"}, &which);
  if (value == nullptr) return choice;

  const char* no_proxy_var = nullptr;
  // no_proxy is tested before the value is parsed, so a listed host connects directly even when
  // the value is malformed, and bad_variable stays empty.
  if (const char* list = first_set(env, {"no_proxy", "NO_PROXY"}, &no_proxy_var);
      list != nullptr && no_proxy_matches(list, target)) {
    return choice;
  }

  if (auto proxy = parse_proxy(value)) {
    choice.proxy = std::move(proxy);
  } else {
    // `which` is the exact variable found, for example "HTTPS_PROXY".
    choice.bad_variable = which;
  }
  return choice;
}

}  // namespace ombrelan::http_exec
