/*
 * Maps a gRPC status code to its name, with codes 0 to 16 indexing the table directly.
 */
#include "grpc_exec/status.h"

#include <array>

namespace ombrelan::grpc_exec {

std::string_view status_name(std::int32_t code) {
  static constexpr std::array<std::string_view, 17> names{
      "OK",       "Canceled",          "Unknown",        "InvalidArgument",  "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  // Any other code, negative or above 16, is named as Unknown (index 2).
  if (code < 0 || code > 16) return names[code::unknown];
  return names[static_cast<std::size_t>(code)];
}

}  // namespace ombrelan::grpc_exec
