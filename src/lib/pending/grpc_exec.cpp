// Stand-in until src/grpc_exec/ provides the handlers (see lib/commands.h).
#include "lib/commands.h"

namespace ombrelan::grpc_exec {

asio::awaitable<nlohmann::json> execute_grpc(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  args.record("request", [](const lib::FieldReader&) { return 0; });
  throw lib::not_available(args.command());
  co_return nullptr;
}

asio::awaitable<nlohmann::json> inspect_grpc_reflection(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  args.record("request", [](const lib::FieldReader&) { return 0; });
  throw lib::not_available(args.command());
  co_return nullptr;
}

}  // namespace ombrelan::grpc_exec
