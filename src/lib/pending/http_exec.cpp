// Stand-in until src/http_exec/ provides the handler (see lib/commands.h).
#include "lib/commands.h"

namespace ombrelan::http_exec {

asio::awaitable<nlohmann::json> execute_http(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  args.record("request", [](const lib::FieldReader&) { return 0; });
  throw lib::not_available(args.command());
  co_return nullptr;
}

}  // namespace ombrelan::http_exec
