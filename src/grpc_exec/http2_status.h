#pragma once
// The gRPC status of an HTTP/2 response: from its trailers (or a trailers-only head), from an HTTP
// status other than 200, or from a stream reset.

#include "grpc_exec/status.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrelan::grpc_exec {

inline constexpr std::string_view no_status_text = "the server ended the call without sending a gRPC status";

// The value of the first entry named `key`, or null.
const std::string* find_entry(const Metadata& metadata, std::string_view key);

// The status a block of trailers (or a trailers-only head) carries.
Status status_from(const Metadata& metadata);

// The status of an answer whose HTTP status is not 200.
Status status_from_http(const std::string& http_status);

// The status of a stream the server reset, by the reset's HTTP/2 error code.
Status status_from_reset(std::uint32_t error_code);

}  // namespace ombrelan::grpc_exec
