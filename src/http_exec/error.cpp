/*
 * Turns an HttpError into text: each kind maps to a fixed phrase, followed by the URL when the
 * error carries one. describe_error then picks the wording, with the timeout flag taking
 * precedence over the connect flag, and both over the redirect kind.
 */
#include "http_exec/error.h"

namespace ombrelan::http_exec {

namespace {

const char* phrase(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::builder: return "builder error";
    case HttpError::Kind::request: return "error sending request";
    case HttpError::Kind::redirect: return "error following redirect";
    case HttpError::Kind::body: return "request or response body error";
    case HttpError::Kind::decode: return "error decoding response body";
    case HttpError::Kind::closed: return "error reading response body: the server closed the connection before the whole body arrived";
    case HttpError::Kind::upgrade: return "error upgrading connection";
  }
  // Reached only for a value outside the listed kinds; it reads like a request error.
  return "error sending request";
}

}  // namespace

std::string HttpError::text() const {
  std::string out = phrase(kind);
  if (url) out += " for url (" + *url + ")";
  return out;
}

std::string describe_error(const HttpError& error) {
  // A timeout that happened while connecting still reads only as a timeout, with no URL.
  if (error.timeout) return "The request timed out";
  if (error.connect) return "Could not connect: " + error.text();
  if (error.kind == HttpError::Kind::redirect) return "Too many redirects: " + error.text();
  return error.text();
}

}  // namespace ombrelan::http_exec
