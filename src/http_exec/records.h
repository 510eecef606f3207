#pragma once
// The records of `execute_http`: one request in, one answer out.

#include <cstdint>
#include <string>
#include <vector>

namespace ombrelan::http_exec {

// One header field, and also one entry of gRPC metadata or trailers.
struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// The argument `request` of `execute_http`.
struct HttpRequest {
  std::string method;                  // any case, blanks around it allowed
  std::string url;                     // absolute http or https URL, blanks around it allowed
  std::vector<HttpHeader> headers;     // sent in this order
  std::string body_base64;             // "" is no body
  std::uint64_t timeout_ms = 0;        // total time limit; 0 means the default
  bool disable_redirects = false;      // true: a 3xx answer is returned as it is
  bool skip_tls_verification = false;  // true: any certificate and host name are accepted
};

// The result of `execute_http`.
struct HttpResponse {
  std::uint16_t status_code = 0;
  std::string status;                // "404 Not Found", or the digits alone for an unknown code
  std::vector<HttpHeader> headers;   // lower-case names, one entry per value
  std::string body_base64;
  std::uint64_t duration_ms = 0;     // from just before sending until the body was read and encoded
  bool truncated = false;            // the body was cut at the cap
};

}  // namespace ombrelan::http_exec
