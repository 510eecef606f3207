#pragma once
// The client of a server's reflection service (current protocol version first, the older one when the
// server does not implement it) and the descriptor pool built from what it serves.

#include "grpc_exec/channel.h"
#include "grpc_exec/compile.h"
#include "grpc_exec/status.h"

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ombrelan::grpc_exec {

struct Query {
  enum class Kind { list_services, file_by_name, file_containing_symbol } kind = Kind::list_services;
  std::string argument;
};

struct Answer {
  enum class Kind { service_names, file_descriptors, nothing } kind = Kind::nothing;
  std::vector<std::string> items;  // service names, or serialized FileDescriptorProto
};

// The text of a command whose reflection step ran out of time.
inline constexpr std::string_view reflection_timed_out = "gRPC reflection timed out";

// The outcome of one question: an answer, or the error text (`reflection_timed_out` when the limit
// passed).
using QueryResult = std::variant<Answer, std::string>;

// One exchange with one protocol version: the answer, or the status that ended it. `expired` is set
// when the limit passed first.
std::variant<Answer, Status> reflection_exchange(Channel& channel, std::string_view service, const Query& query,
                                                 Clock::time_point expires, bool& expired);

QueryResult reflection_query(Channel& channel, const Query& query, Clock::time_point expires);

// A pool built from a server's files: what built, and, for each service of a file that did not build
// (or that imports one that did not), the text that says why.
struct ReflectedPool {
  std::unique_ptr<Schema> schema;
  std::map<std::string, std::string> unreadable_services;  // full service name → text
};

// The pool of the files that define `symbols`, with everything they need fetched or repaired. A
// symbol without a package that the server does not know is asked again with a leading ".", the
// name under which some servers know the members of files without a package.
std::variant<ReflectedPool, std::string> reflected_pool(Channel& channel, const std::vector<std::string>& symbols,
                                                        Clock::time_point expires);

// The pool built from files in building order. A file the library refuses is left out, and so is
// every file that imports it; their services are named with "Invalid descriptors from gRPC
// reflection: " and the library's reason.
ReflectedPool build_pool(std::vector<google::protobuf::FileDescriptorProto> files);

}  // namespace ombrelan::grpc_exec
