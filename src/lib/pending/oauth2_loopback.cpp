// Stand-in until src/oauth2_loopback/ provides the handler (see lib/commands.h).
#include "lib/commands.h"

namespace ombrelan::oauth2_loopback {

asio::awaitable<nlohmann::json> oauth2_authorize(lib::CommandArgs args, lib::AppHandle& /*app*/) {
  args.text("authorizationUrl");
  args.text("callbackUrl");
  args.optional_unsigned("timeoutMs");
  throw lib::not_available(args.command());
  co_return nullptr;
}

}  // namespace ombrelan::oauth2_loopback
