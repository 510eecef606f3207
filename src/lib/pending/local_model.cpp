// Stand-in until src/local_model/ provides the handlers (see lib/commands.h).
#include "lib/commands.h"

namespace ombrelan::local_model {

asio::awaitable<nlohmann::json> local_model_list(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  args.text("baseUrl");
  throw lib::not_available(args.command());
  co_return nullptr;
}

asio::awaitable<nlohmann::json> local_model_chat(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  args.record("request", [](const lib::FieldReader&) { return 0; });
  throw lib::not_available(args.command());
  co_return nullptr;
}

}  // namespace ombrelan::local_model
