/*
 * Carries calls from the app pages' scripts to the program and their answers back. install_bridge
 * connects the reply-carrying message signal of a view's content manager and adds the bridge
 * scripts and page scripts to its app pages. on_message reads each string message into a
 * BridgeRequest, holds WebKit's reply until the call is answered, and hands the request to
 * route_bridge_request. That sends names beginning with "plugin:" to the service registry and
 * others to the dispatcher. The answer, which may be given on another thread, is posted to the
 * main thread, written as reply text and returned to the page.
 */
#include "shell/bridge/bridge.h"

#include "common/base64.h"
#include "common/json.h"
#include "lib/runtime.h"
#include "shell/main_thread.h"
#include "shell/scheme/scheme.h"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace ombrelan::shell {
namespace {

// One per content manager, owned by the signal connection; the weak pointer keeps the handler from
// holding its page alive.
struct HandlerData {
  std::weak_ptr<Page> page;
  const BridgeRoutes* routes;
};

// A reply of WebKit's, answered on the main thread and released there.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Takes its own references so the reply outlives the signal handler; whichever thread drops the
// last copy, the release is posted to the main thread.
std::shared_ptr<PendingReply> hold_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* held = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  return std::shared_ptr<PendingReply>(held, [](PendingReply* done) {
    run_on_main([done] {
      webkit_script_message_reply_unref(done->reply);
      g_object_unref(done->context);
      delete done;
    });
  });
}

lib::Reply reply_to_page(std::shared_ptr<PendingReply> pending, std::uint64_t id) {
  return lib::Reply([pending = std::move(pending), id](bool ok, nlohmann::ordered_json value) {
    // The answer may be given on any thread; the reply is only touched on the main thread, and the
    // pending reply is released when the last copy of this callback goes.
    run_on_main([pending, id, ok, value = std::move(value)]() mutable {
      {
        // The braces make the value, its text and the JS string go out of scope before the runtime
        // is told that memory was released.
        const nlohmann::ordered_json result = std::move(value);
        const std::string text = bridge_reply_text(id, ok, result);
        JSCValue* answer = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, answer);
        g_object_unref(answer);
      }
      // The answer, made on a loop of the runtime, is freed here after its task ended.
      lib::note_memory_released();
    });
  });
}

gboolean on_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer user_data) {
  const auto* data = static_cast<const HandlerData*>(user_data);
  std::optional<BridgeRequest> request;
  // A non-string message leaves the request empty and is answered "Malformed call".
  if (jsc_value_is_string(value)) {
    // Read with its length: a NUL in the message is part of it, not its end.
    GBytes* text = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(text, &size));
    request = parse_bridge_request(std::string_view(bytes, bytes != nullptr ? size : 0));
    g_bytes_unref(text);
  }
  if (!request) {
    webkit_script_message_reply_return_error_message(reply, "Malformed call");
    return TRUE;
  }
  const std::uint64_t id = request->id;
  // The reply is taken over before the page check, so a rejected call is answered and released the
  // same way as a routed one.
  lib::Reply answer = reply_to_page(hold_reply(reply, jsc_value_get_context(value)), id);
  auto page = data->page.lock();
  if (!page) {
    answer.reject(std::string(foreign_page_text));
    return TRUE;
  }
  route_bridge_request(std::move(*request), std::move(answer), page, *data->routes);
  // TRUE tells WebKit that the reply is answered by this handler.
  return TRUE;
}

WebKitUserScript* top_frame_script(const char* source, const char* world) {
  static const char* const app_pages[] = {"ombrelan-app://localhost/*", nullptr};
  if (world == nullptr) {
    return webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
  }
  return webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, app_pages, nullptr);
}

void add_script(WebKitUserContentManager* manager, WebKitUserScript* script) {
  webkit_user_content_manager_add_script(manager, script);
  // The content manager keeps the script; this reference is dropped.
  webkit_user_script_unref(script);
}

}  // namespace

std::optional<BridgeRequest> parse_bridge_request(std::string_view text) {
  // The arguments lie one level down in the message and get the whole depth that outside input may use.
  common::ParsedJson parsed = common::parse_json(text, common::max_json_depth + 1, common::RepeatedKeys::kept);
  if (parsed.outcome == common::ParsedJson::Outcome::invalid) return std::nullopt;
  nlohmann::ordered_json& message = parsed.value;
  if (!message.is_object()) return std::nullopt;
  // True when the part that went too deep lies under "args"; the rest of that path says where
  // below it.
  const bool args_too_deep = !parsed.too_deep_at.empty() && parsed.too_deep_at.front() == "args";
  auto id = message.find("id");
  auto cmd = message.find("cmd");
  // The id must be an unsigned number and cmd a string; {"id":-1,"cmd":"x"} is rejected.
  if (id == message.end() || !id->is_number_unsigned() || cmd == message.end() || !cmd->is_string()) {
    return std::nullopt;
  }
  BridgeRequest request{.id = id->get<std::uint64_t>(), .cmd = cmd->get<std::string>(), .args = {}};
  // "bytes" wins over "args": a non-string or bad base64 rejects the whole message, a good one
  // becomes the raw bytes of the call.
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_string()) return std::nullopt;
    auto decoded = common::base64_decode(bytes->get_ref<const std::string&>());
    if (!decoded) return std::nullopt;
    request.args = lib::RawBytes(decoded->begin(), decoded->end());
  } else if (args_too_deep) {
    const std::vector<std::optional<std::string>> below(parsed.too_deep_at.begin() + 1, parsed.too_deep_at.end());
    request.args = lib::call_args_of(nullptr, &below);
  } else if (auto args = message.find("args"); args != message.end()) {
    request.args = std::move(*args);
  } else {
    // A call without arguments gets an empty object.
    request.args = nlohmann::ordered_json::object();
  }
  return request;
}

std::string bridge_reply_text(std::uint64_t id, bool ok, const nlohmann::ordered_json& value) {
  // Written around the value, which may be large, rather than copying it into a reply object.
  const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":";
  return common::json_text_around(head, value, "}");
}

void route_bridge_request(BridgeRequest request, lib::Reply reply, const std::shared_ptr<Page>& page,
                          const BridgeRoutes& routes) {
  // A page that is not an app page gets no route to any command.
  if (!page->is_app_page()) {
    reply.reject(std::string(foreign_page_text));
    return;
  }
  // The call gets a copy of the reply, so this one can still reject when no route takes the call.
  lib::Call call{.name = std::move(request.cmd), .args = std::move(request.args), .reply = reply, .app = routes.app};
  if (call.name.starts_with("plugin:")) {
    if (routes.services == nullptr) {
      // Without a registry a "plugin:" name is answered like any unknown command.
      reply.reject(lib::unknown_command_text(call.name));
      return;
    }
    routes.services->route(std::move(call), page);
    return;
  }
  if (!routes.dispatch(std::move(call))) reply.reject(lib::unknown_command_text(call.name));
}

void install_bridge(WebKitUserContentManager* manager, std::weak_ptr<Page> page, const BridgeRoutes& routes,
                    const std::vector<std::string>& page_scripts) {
  auto* data = new HandlerData{std::move(page), &routes};
  // The handler data is deleted by the closure's destroy notify when the signal is disconnected;
  // the routes it points to must outlive it.
  g_signal_connect_data(manager, "script-message-with-reply-received::ombrelan", G_CALLBACK(on_message), data,
                        [](gpointer held, GClosure*) { delete static_cast<HandlerData*>(held); },
                        static_cast<GConnectFlags>(0));
  // The handler is registered for the bridge world; the private script joins it there, then the
  // page bridge script and the page scripts, in the order they were added, run in the page's own
  // world.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridge_handler, bridge_world);
  add_script(manager, top_frame_script(private_bridge_script, bridge_world));
  add_script(manager, top_frame_script(page_bridge_script, nullptr));
  for (const auto& source : page_scripts) add_script(manager, top_frame_script(source.c_str(), nullptr));
}

}  // namespace ombrelan::shell
