#pragma once
// URLs as the WHATWG URL Standard parses and writes them: the same results as a browser's `URL`.
//
//   auto parsed = ombrelan::common::parse_url("  https://Example.COM:443/a/../b?q#f ");
//   if (!parsed.url) return "Invalid URL: " + std::string(describe(parsed.error));
//   parsed.url->href();  // "https://example.com/b?q#f"
//
// Inputs of any content are safe; an input or result of 4 GiB or more is refused (UrlError::overflow).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrelan::common {

enum class UrlError : std::uint8_t {
  empty_host,                               // "http://", "http://user@/x"
  invalid_international_domain_name,        // a domain that has no ASCII form ("xn--a.com")
  invalid_port,                             // "http://h:99999", "http://h:8a"
  invalid_ipv4_address,                     // "http://1.2.3.256", "http://0x1.0x100000000"
  invalid_ipv6_address,                     // "http://[::1", "http://[1:2:3]"
  invalid_domain_character,                 // "http://a b/", "http://a<b/"
  relative_url_without_base,                // "localhost", "/a"
  relative_url_with_cannot_be_a_base_base,  // "a" against the base "mailto:x"
  set_host_on_cannot_be_a_base_url,         // setting the host of "mailto:x"
  overflow,                                 // 4 GiB or more
};

// The text of `error`, e.g. "invalid port number" or "relative URL without a base"; callers put
// "Invalid URL: " in front of it.
std::string_view describe(UrlError error);

// What a URL's host is. `none` is a URL without a host ("mailto:x", "sc:/p"); `empty` is the empty
// host of "file:///p" or "sc:///p".
enum class HostKind : std::uint8_t { none, empty, domain, opaque, ipv4, ipv6 };

class Url {
 public:
  // The serialisation: scheme, credentials, host, port, path, query and fragment.
  std::string href() const;
  // The ASCII serialisation of the origin ("https://example.com:8443"), or "null" for an opaque origin.
  std::string origin() const;

  std::string_view scheme() const { return scheme_; }  // lower case, without ":"
  std::string protocol() const { return scheme_ + ":"; }
  std::string_view username() const { return username_; }  // percent-encoded as in href
  std::string_view password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]", "" for none or the empty host).
  std::string_view hostname() const { return host_; }
  // hostname, plus ":" and the port when there is one.
  std::string host() const;
  // The port when the URL has one; a scheme's default port is never kept ("http://h:80" has none).
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The port as text: "" when there is none.
  std::string port() const;
  // The port, or the scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21), or nullopt.
  std::optional<std::uint16_t> port_or_default() const;

  bool is_special() const;  // http, https, ws, wss, ftp, file
  bool has_opaque_path() const { return opaque_path_; }  // "mailto:x", "data:,x"
  // The path as written in href ("/a/b", "" for none, or the opaque path).
  std::string_view pathname() const { return path_; }

  std::optional<std::string_view> query() const;     // without "?"; nullopt when there is no "?"
  std::optional<std::string_view> fragment() const;  // without "#"; nullopt when there is no "#"
  std::string search() const;  // "?" + query, or "" when the query is absent or empty
  std::string hash() const;    // "#" + fragment, or "" when the fragment is absent or empty
  // pathname followed by "?" and the query when there is one (the request target of HTTP).
  std::string path_and_query() const;

  // The standard's setters of `URL`. As there, a value applies as far as it is valid (setting the
  // host to "example.com:99999" changes the host and keeps the port) and a value that does not fit
  // is ignored. They give true when the whole value was taken, false when it was refused or taken
  // in part. set_host and set_hostname on a URL with an opaque path give false (the text for that
  // is describe(UrlError::set_host_on_cannot_be_a_base_url)).
  bool set_href(std::string_view value);
  bool set_protocol(std::string_view value);
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  bool set_host(std::string_view value);
  bool set_hostname(std::string_view value);
  bool set_port(std::string_view value);
  bool set_pathname(std::string_view value);
  bool set_search(std::string_view value);
  bool set_hash(std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;  // serialised host; "" for HostKind::none and HostKind::empty
  std::string path_;  // serialised path ("/a/b"; "" is the empty list) or the opaque path
  std::string query_;
  std::string fragment_;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::none;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

struct UrlParseResult {
  std::optional<Url> url;        // set on success
  UrlError error{};              // why parsing failed; meaningful only without `url`
};

// Parses `input` on its own (leading and trailing C0 controls and spaces are ignored, tabs and line
// breaks anywhere are dropped, as the standard says).
UrlParseResult parse_url(std::string_view input);
// Parses `input` against `base` (relative references such as "../a", "?q", "//host/p").
UrlParseResult parse_url(std::string_view input, const Url& base);
// Parses `base` first; a base that does not parse fails with its own error.
UrlParseResult parse_url(std::string_view input, std::string_view base);

}  // namespace ombrelan::common
