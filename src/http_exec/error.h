#pragma once
// Failures of the HTTP client and the texts a call is rejected with.

#include <optional>
#include <string>
#include <utility>

namespace ombrelan::http_exec {

struct HttpError {
  enum class Kind {
    builder,   // the request could not be built (a bad header name or value)
    request,   // sending the request or receiving the answer's head
    redirect,  // following a redirect (too many of them)
    body,      // reading a request or answer body
    decode,    // reading the answer body (a broken coding); carries no URL
    closed,    // the connection closed (or broke) before the whole answer body came; carries no URL
    upgrade,   // upgrading the connection
  };

  explicit HttpError(Kind kind_, std::optional<std::string> url_ = std::nullopt, bool timeout_ = false,
                     bool connect_ = false)
      : kind(kind_), url(std::move(url_)), timeout(timeout_), connect(connect_) {}

  Kind kind;
  std::optional<std::string> url;  // the URL of the request concerned, without credentials
  bool timeout = false;            // the time limit ran out
  bool connect = false;            // failed while connecting (name, TCP, proxy, TLS handshake)

  // The client's own text: "error sending request for url (http://127.0.0.1:9/)".
  std::string text() const;
};

// The text a call is rejected with: "The request timed out", "Could not connect: …",
// "Too many redirects: …", or the client's text alone.
std::string describe_error(const HttpError& error);

}  // namespace ombrelan::http_exec
