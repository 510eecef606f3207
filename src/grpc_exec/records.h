#pragma once
// The records of the two gRPC commands as they cross the command interface.

#include "http_exec/records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ombrelan::grpc_exec {

using http_exec::HttpHeader;

// The argument of `execute_grpc`.
struct GrpcRequest {
  std::string target;
  std::string service_name;
  std::string method_name;
  std::vector<HttpHeader> metadata;
  std::string body_json;
  std::uint64_t timeout_ms = 0;  // 0: the default limit
  bool plaintext = false;
  bool skip_tls_verification = false;
  bool use_reflection = false;
  std::string service_definition;
  std::string tls_server_name;
  bool emit_default_values = false;
  std::uint64_t max_response_message_mb = 0;  // 0: the default receive limit
};

// The result of `execute_grpc`.
struct GrpcResponse {
  std::int32_t status_code = 0;
  std::string status;
  std::vector<HttpHeader> metadata;
  std::vector<HttpHeader> trailers;
  std::string message_json;
  std::uint64_t duration_ms = 0;
  std::string error_message;
  std::string method_type;
  std::string error_grpc_status;
};

// The argument of `inspect_grpc_reflection`.
struct ReflectionRequest {
  std::string target;
  std::uint64_t timeout_ms = 0;
  bool plaintext = false;
  bool skip_tls_verification = false;
  std::string tls_server_name;
};

struct ReflectionMethod {
  std::string service_name;
  std::string method_name;
  std::string input_type;
  std::string output_type;
  bool client_streaming = false;
  bool server_streaming = false;
};

// A listed service whose descriptors the program could not read, and why.
struct UnreadableService {
  std::string service_name;
  std::string error;
};

// The result of `inspect_grpc_reflection`.
struct ReflectionResponse {
  std::string schema_name;
  std::vector<std::string> service_names;
  std::vector<ReflectionMethod> methods;
  std::vector<UnreadableService> unreadable_services;  // in the order of `service_names`
};

// The time limit of a command: `timeout_ms`, or 30 s when it is 0.
inline constexpr std::uint64_t default_timeout_ms = 30000;
inline std::uint64_t effective_timeout_ms(std::uint64_t timeout_ms) {
  return timeout_ms == 0 ? default_timeout_ms : timeout_ms;
}

}  // namespace ombrelan::grpc_exec
