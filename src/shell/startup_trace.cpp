/*
 * Writes start-up milestones to standard error, each name only once, and only when the trace
 * variable was set at the first check. Host milestones are stamped with the wall clock at the
 * moment of the call. Page milestones arrive as "name time" messages from a script injected into
 * the bridge world of app pages, and they carry the page's own timestamp. trace_web_context and
 * trace_web_view must run before the first load, or the process-launch, load-started and page
 * milestones can be missed.
 */
#include "shell/startup_trace.h"

#include "shell/bridge/bridge.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace ombrelan::shell {
namespace {

// Runs in the private world at document start. The page's performance timeline is shared by every
// world, so the web UI's mark is seen here. Times are the page's own clock (Unix ms).
constexpr const char* page_milestones_script = R"js((function () {
  const post = (name, at) => window.webkit.messageHandlers.ombrelanStartup.postMessage(name + " " + Math.round(at));
  post("navigation-start", performance.timeOrigin);
  post("first-script", performance.timeOrigin + performance.now());
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.name === "ombrelan:main-layout") post("main-layout", performance.timeOrigin + entry.startTime);
    }
  }).observe({ type: "mark", buffered: true });
})();)js";

// Host and page reports both land here, possibly from other threads, so the lock guards the set. A
// name already in the set is dropped, so repeated observer callbacks or a reload print nothing
// new.
void report(std::string_view milestone, long long unix_ms) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mutex);
  if (!seen.emplace(milestone).second) return;
  std::fprintf(stderr, "ombrelan-startup: %.*s %lld\n", static_cast<int>(milestone.size()), milestone.data(), unix_ms);
  std::fflush(stderr);
}

}  // namespace

bool startup_trace_on() {
  // Read once and cached, so changing the environment after the first call has no effect. Any
  // value, even an empty one, turns tracing on.
  static const bool on = std::getenv("OMBRELAN_STARTUP_TRACE") != nullptr;
  return on;
}

void trace_milestone(std::string_view milestone) {
  if (startup_trace_on()) report(milestone, g_get_real_time() / 1000);
}

void trace_web_context(WebKitWebContext* context) {
  if (!startup_trace_on()) return;
  g_signal_connect(context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) { trace_milestone("web-process-launch"); }), nullptr);
}

void trace_web_view(WebKitWebView* view, WebKitUserContentManager* content) {
  if (!startup_trace_on()) return;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_STARTED) trace_milestone("load-started");
                   }),
                   nullptr);
  // The script is injected only into top frames whose address matches this pattern. The list must
  // end with null.
  static const char* const app_pages[] = {"ombrelan-app://localhost/*", nullptr};
  g_signal_connect(content, "script-message-received::ombrelanStartup",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     const std::string_view message(text);
                     // A message is "<name> <ms>"; for example, "first-script 5000" gives the name
                     // "first-script" and 5000. A message with no space, or with a name other than
                     // the three the script sends, is ignored.
                     const auto space = message.find(' ');
                     const std::string_view name = message.substr(0, space);
                     if (space != std::string_view::npos &&
                         (name == "navigation-start" || name == "first-script" || name == "main-layout")) {
                       report(name, std::atoll(text + space + 1));
                     }
                     g_free(text);
                   }),
                   nullptr);
  // The handler is registered in the same world the script runs in, so the script's postMessage
  // calls reach it.
  webkit_user_content_manager_register_script_message_handler_in_world(content, "ombrelanStartup", bridge_world);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(page_milestones_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, app_pages, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // Once the script is added, the content manager holds its own reference, so this one is
  // released.
  webkit_user_script_unref(script);
}

}  // namespace ombrelan::shell
