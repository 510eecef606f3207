#pragma once
// Reading and writing the gRPC records as JSON. The readers accept a record as an object or as an
// array of its values in declaration order; they throw lib::DecodeError with the reader's wording.

#include "grpc_exec/records.h"

#include <nlohmann/json.hpp>

namespace ombrelan::grpc_exec {

GrpcRequest read_grpc_request(const nlohmann::ordered_json& value);
ReflectionRequest read_reflection_request(const nlohmann::ordered_json& value);

nlohmann::ordered_json to_json(GrpcResponse response);
nlohmann::ordered_json to_json(const ReflectionResponse& response);

}  // namespace ombrelan::grpc_exec
