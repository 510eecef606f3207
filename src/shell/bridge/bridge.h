#pragma once
// The bridge between the web view and the host. The host's message handler lives in a private script
// world that only the bridge's own script uses, injected into the top frame of the app's own pages
// alone; other frames, sandboxed frames and pages of other origins have no way to reach it, and the
// host checks the calling page once more on each call. Calls whose names begin with "plugin:" go to
// the shell's services, every other name to the command dispatcher.

#include "lib/call.h"
#include "shell/window/page.h"
#include "shell/services/service_registry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace ombrelan::shell {

extern const char* const page_bridge_script;     // the page's `window.__OMBRELAN__`
extern const char* const private_bridge_script;  // the private world's relay

inline constexpr const char* bridge_world = "ombrelan-bridge";
inline constexpr const char* bridge_handler = "ombrelan";

// One call as the page sends it: {"id": n, "cmd": name, "args": value} or, for a byte body,
// {"id": n, "cmd": name, "bytes": "<Base64>"}.
struct BridgeRequest {
  std::uint64_t id = 0;
  std::string cmd;
  lib::CallArgs args;
};

// The request in `text`, or nullopt when it does not have the form above.
std::optional<BridgeRequest> parse_bridge_request(std::string_view text);

// The reply as the page reads it: {"id": n, "ok": bool, "value": value}.
std::string bridge_reply_text(std::uint64_t id, bool ok, const nlohmann::ordered_json& value);

// "The page may not call commands": the answer to a call from a page that is not the app's own.
inline constexpr const char* foreign_page_text = "Calls are only accepted from the app's own pages";

struct BridgeRoutes {
  std::function<bool(lib::Call&&)> dispatch;  // the command dispatcher
  const ServiceRegistry* services = nullptr;
  lib::AppHandle* app = nullptr;
};

// Answers one request from `page`: checks the page, then routes the call. Main thread.
void route_bridge_request(BridgeRequest request, lib::Reply reply, const std::shared_ptr<Page>& page,
                          const BridgeRoutes& routes);

// Adds the bridge's scripts (and `page_scripts`, run in the page's own world before its scripts) to
// the top frame of the app's pages and connects the host's handler. `page` is the page of the web
// view that uses `manager`; `routes` must outlive it.
void install_bridge(WebKitUserContentManager* manager, std::weak_ptr<Page> page, const BridgeRoutes& routes,
                    const std::vector<std::string>& page_scripts);

}  // namespace ombrelan::shell
