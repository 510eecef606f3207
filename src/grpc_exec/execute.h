#pragma once
// One gRPC call from a GrpcRequest: connect, read the schema, send the messages, build the response.

#include "grpc_exec/channel.h"
#include "grpc_exec/records.h"
#include "grpc_exec/status.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ombrelan::grpc_exec {

// What came back from the server.
struct CallOutcome {
  std::vector<HttpHeader> metadata;
  std::vector<HttpHeader> trailers;
  std::vector<std::unique_ptr<google::protobuf::Message>> messages;
  std::optional<Status> error;  // absent: the call ended with status OK
};

// Blocking: the whole call. The response, or the text that rejects the call.
std::variant<GrpcResponse, std::string> execute(const GrpcRequest& request);

// Code 1 with "Timeout expired" becomes code 4 with "The gRPC request timed out".
Status normalize_timeout(Status status);

GrpcResponse build_response(CallOutcome outcome, const google::protobuf::MethodDescriptor& method,
                            bool emit_default_values, std::chrono::nanoseconds elapsed);

}  // namespace ombrelan::grpc_exec
