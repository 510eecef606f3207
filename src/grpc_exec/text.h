#pragma once
// Text helpers of the gRPC commands: Unicode trimming and case mapping, metadata checks and the
// response metadata as the page sees it.

#include "grpc_exec/records.h"
#include "grpc_exec/status.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrelan::grpc_exec {

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
std::string to_lower(std::string_view text);  // full Unicode lower-casing
std::string to_upper(std::string_view text);  // full Unicode upper-casing

// A full service name without the leading "." with which some servers list a service that has no
// package (".Bare" is "Bare").
inline std::string_view service_name_of(std::string_view listed) {
  return listed.substr(std::min(listed.find_first_not_of('.'), listed.size()));
}

// An HTTP field name (a token).
bool is_header_name(std::string_view name);

// Bytes in standard Base64, with or without padding; nullopt when they do not decode.
std::optional<std::string> decode_base64_lenient(std::string_view text);
// Standard Base64 without padding, the wire form of "-bin" values.
std::string encode_base64_unpadded(std::string_view bytes);

// The request metadata of a call: names trimmed and lower-cased (entries with an empty name
// skipped), values checked; fails with "Invalid gRPC metadata " and the quoted key. "-bin" values are
// put in their wire form.
struct OutgoingMetadata {
  Metadata entries;
  std::string error;  // empty when the metadata is good
};
OutgoingMetadata outgoing_metadata(const std::vector<HttpHeader>& headers);

// Received metadata as the page lists it: one entry per value, the status entries left out, "-bin"
// values as padded Base64, other values as text when they are visible ASCII, blanks and tabs.
std::vector<HttpHeader> headers_from_metadata(const Metadata& metadata);

}  // namespace ombrelan::grpc_exec
