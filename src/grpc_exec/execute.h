#pragma once
// One gRPC call from a GrpcRequest: connect, read the schema, send the messages, build the response.

#include "grpc_exec/channel.h"
#include "grpc_exec/codec.h"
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
  AnswerJson messages;          // the response messages, written as JSON as they arrived
  std::optional<Status> error;  // absent: the call ended with status OK
};

// Blocking: the whole call. The response, or the text that rejects the call.
std::variant<GrpcResponse, std::string> execute(const GrpcRequest& request);

// Code 1 with "Timeout expired" becomes code 4 with "The gRPC request timed out".
Status normalize_timeout(Status status);

GrpcResponse build_response(CallOutcome outcome, const google::protobuf::MethodDescriptor& method,
                            std::chrono::nanoseconds elapsed);

}  // namespace ombrelan::grpc_exec
