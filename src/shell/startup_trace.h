#pragma once
// Milestones of the program's start, for the start-up benchmark. With OMBRELAN_STARTUP_TRACE set in
// the environment the program writes one line per milestone on standard error, the first time it is
// reached: "ombrelan-startup: <milestone> <Unix time in ms>". Without it nothing is recorded.
//
// The host's own milestones, in the order they are reached: "main" (the program's code starts),
// "gtk-ready" (the display is open), "web-process-launch" (the web engine starts its web process, on
// the view's first load), "web-view" (the window's web view exists and loads its page),
// "window-shown", "load-started" (the web process has begun loading the page), "first-asset" (the first file of the page was served). The page adds
// "navigation-start", "first-script" (its first script runs) and "main-layout" (the first frame
// holding the app's main layout, from the performance mark the web UI sets).

#include <string_view>

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace ombrelan::shell {

bool startup_trace_on();

// Records `milestone` now (main thread or any thread; only its first time counts).
void trace_milestone(std::string_view milestone);

// Watches the web context, the view and its page for the milestones above.
void trace_web_context(WebKitWebContext* context);
void trace_web_view(WebKitWebView* view, WebKitUserContentManager* content);

}  // namespace ombrelan::shell
