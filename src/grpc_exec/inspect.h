#pragma once
// Which services and methods a server offers, read through its reflection service.

#include "grpc_exec/records.h"

#include <string>
#include <variant>

namespace ombrelan::grpc_exec {

// Blocking: the whole inspection within the request's time limit. The response or the failure text.
std::variant<ReflectionResponse, std::string> inspect(const ReflectionRequest& request);

}  // namespace ombrelan::grpc_exec
