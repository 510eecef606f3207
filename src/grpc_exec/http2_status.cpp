/*
 * Turns each way an HTTP/2 gRPC exchange can end into a Status. status_from reads grpc-status and
 * grpc-message from trailers or a trailers-only head. status_from_http maps an HTTP status other
 * than 200, and status_from_reset maps a stream reset's error code. find_entry is the shared
 * lookup and returns the first matching entry.
 */
#include "grpc_exec/http2_status.h"

#include "common/percent.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdlib>

namespace ombrelan::grpc_exec {

const std::string* find_entry(const Metadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return &v;
  }
  return nullptr;
}

Status status_from(const Metadata& metadata) {
  Status status;
  status.metadata = metadata;
  // A missing grpc-status is an internal error, yet all the metadata is still kept in
  // status.metadata.
  const std::string* code = find_entry(metadata, "grpc-status");
  if (code == nullptr) {
    status.code = code::internal;
    status.message = std::string(no_status_text);
    return status;
  }
  std::int64_t value = -1;
  // Allowing at most nine digits keeps stoll far from overflow and rejects signs, spaces and empty
  // values. Anything not parsed, or above 16, becomes unknown: "17", "-1" and "" all do.
  if (!code->empty() && code->size() <= 9 && std::all_of(code->begin(), code->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    value = std::stoll(*code);
  }
  status.code = value >= 0 && value <= 16 ? static_cast<std::int32_t>(value) : code::unknown;
  // grpc-message is percent-decoded; without it the message stays empty.
  if (const std::string* message = find_entry(metadata, "grpc-message")) status.message = common::percent_decode(*message);
  return status;
}

Status status_from_http(const std::string& http_status) {
  Status status;
  // atoi yields 0 for text that is not a number, which falls through to unknown; the raw text
  // still appears in the message.
  const int value = std::atoi(http_status.c_str());
  switch (value) {
    case 400: status.code = code::internal; break;
    case 401: status.code = code::unauthenticated; break;
    case 403: status.code = code::permission_denied; break;
    case 404: status.code = code::unimplemented; break;
    case 429: case 502: case 503: case 504: status.code = code::unavailable; break;
    default: status.code = code::unknown; break;
  }
  status.message = "HTTP status code " + http_status;
  return status;
}

Status status_from_reset(std::uint32_t error_code) {
  Status status;
  // Only four reset codes have their own mapping; every other one, NO_ERROR included, becomes
  // internal.
  switch (error_code) {
    case NGHTTP2_REFUSED_STREAM: status.code = code::unavailable; break;
    case NGHTTP2_CANCEL: status.code = code::canceled; break;
    case NGHTTP2_ENHANCE_YOUR_CALM: status.code = code::resource_exhausted; break;
    case NGHTTP2_INADEQUATE_SECURITY: status.code = code::permission_denied; break;
    default: status.code = code::internal; break;
  }
  status.message = std::string("h2 protocol error: stream reset by the server: ") + nghttp2_http2_strerror(error_code);
  return status;
}

}  // namespace ombrelan::grpc_exec
