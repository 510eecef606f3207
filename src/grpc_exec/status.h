#pragma once
// gRPC status codes, their names and the metadata that travels with calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrelan::grpc_exec {

// Metadata as it travels: lower-case keys with their wire values, in order, one entry per value
// ("-bin" values in their Base64 wire form).
using Metadata = std::vector<std::pair<std::string, std::string>>;

namespace code {
inline constexpr std::int32_t ok = 0, canceled = 1, unknown = 2, invalid_argument = 3, deadline_exceeded = 4,
                              not_found = 5, permission_denied = 7, resource_exhausted = 8, out_of_range = 11,
                              unimplemented = 12, internal = 13, unavailable = 14, unauthenticated = 16;
}  // namespace code

struct Status {
  std::int32_t code = code::ok;
  std::string message;
  Metadata metadata;
};

// "OK", "Canceled", …, "Unauthenticated"; a code outside 0 to 16 is named as 2, "Unknown".
std::string_view status_name(std::int32_t code);

}  // namespace ombrelan::grpc_exec
