// The commands `execute_grpc` and `inspect_grpc_reflection`: read the one argument, run the work on
// the blocking pool.

#include "grpc_exec/execute.h"
#include "grpc_exec/inspect.h"
#include "grpc_exec/records_json.h"
#include "lib/commands.h"
#include "lib/runtime.h"

namespace ombrelan::grpc_exec {
namespace {

// The record under `request`, as an object or an array of its values.
template <class Read>
auto read_argument(const lib::CommandArgs& args, Read read) {
  const nlohmann::ordered_json& value = args.required("request");
  try {
    return read(value);
  } catch (const lib::DecodeError& error) {
    throw args.invalid("request", error.what());
  }
}

}  // namespace

asio::awaitable<nlohmann::ordered_json> execute_grpc(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  GrpcRequest request = read_argument(args, read_grpc_request);
  auto job = [&request] { return execute(request); };
  std::variant<GrpcResponse, std::string> result = co_await lib::run_blocking(job);
  if (auto* error = std::get_if<std::string>(&result)) throw lib::CommandError(*error);
  co_return to_json(std::get<GrpcResponse>(std::move(result)));
}

asio::awaitable<nlohmann::ordered_json> inspect_grpc_reflection(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  ReflectionRequest request = read_argument(args, read_reflection_request);
  auto job = [&request] { return inspect(request); };
  std::variant<ReflectionResponse, std::string> result = co_await lib::run_blocking(job);
  if (auto* error = std::get_if<std::string>(&result)) throw lib::CommandError(*error);
  co_return to_json(std::get<ReflectionResponse>(result));
}

}  // namespace ombrelan::grpc_exec
