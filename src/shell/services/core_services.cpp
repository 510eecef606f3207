// The shell's core services for the page: app, event, window, webview and path, and the services
// this system has no meaning for (image, menu, tray, resources), which answer with one clear refusal.
// Calls reach these handlers only after the permission set let them through.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "shell/app.h"
#include "shell/services/path_service.h"
#include "shell/services/service_slots.h"
#include "shell/services/shell_services.h"

namespace ombrelan::shell {

namespace {

using json = nlohmann::ordered_json;

// Wraps a handler that returns JSON into a registry handler that resolves the reply with that
// value. Exceptions thrown by `answer` are not caught here, so they leave the registry handler.
void add(ServiceRegistry& registry, std::string_view service, std::string_view command,
         std::function<json(ServiceCall&)> answer) {
  // The registry passes the call by value; the wrapper lends that copy to `answer` by reference
  // for the length of the call.
  registry.add(service, command, [answer = std::move(answer)](ServiceCall call) { call.reply.resolve(answer(call)); });
}

// Reads the required field `key` as a list whose elements must all be text. A decode failure is
// rethrown as the error `args.invalid` builds for `key`, carrying the decoder's message.
std::vector<std::string> text_list(const lib::CommandArgs& args, std::string_view key) {
  try {
    return lib::FieldReader::read_list(args.required(key), lib::as_text);
  } catch (const lib::DecodeError& error) {
    throw args.invalid(key, error.what());
  }
}

// Reads the required field `key` as an unsigned integer. A decode failure becomes the
// invalid-argument error for `key`, in the same way as `text_list`.
std::uint64_t unsigned_arg(const lib::CommandArgs& args, std::string_view key) {
  try {
    return lib::as_unsigned(args.required(key));
  } catch (const lib::DecodeError& error) {
    throw args.invalid(key, error.what());
  }
}

// Signed form of `unsigned_arg`. Negative coordinates stay valid, so points on monitors left of or
// above the origin can be passed.
std::int64_t integer_arg(const lib::CommandArgs& args, std::string_view key) {
  try {
    return lib::as_integer(args.required(key));
  } catch (const lib::DecodeError& error) {
    throw args.invalid(key, error.what());
  }
}

// ---- window and web view queries (physical pixels, as the page's window APIs expect) ------------

GtkWindow* window_of(ServiceCall& call) {
  auto reader = call.reader();
  // A page can only name its own window. Any other label is reported as not found, even if that
  // label belongs to another window. Without a label, the caller's own window is used.
  if (auto label = reader.optional_text("label"); label && *label != call.page->window_label()) {
    throw lib::CommandError("Window " + *label + " not found");
  }
  GtkWindow* window = call.page->gtk_window();
  // The page may have no GTK window, so every window query can fail here before it reads anything.
  if (window == nullptr) throw lib::CommandError("The window is not available");
  return window;
}

WebKitWebView* web_view_of(ServiceCall& call) {
  WebKitWebView* view = call.page->web_view();
  if (view == nullptr) throw lib::CommandError("The web view is not available");
  return view;
}

// Callers pass values that are already scaled to physical pixels; these helpers only shape the
// JSON.
json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }
json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// An unrealized widget has no GdkWindow. In that case the state is an empty flag set, so the
// minimized, fullscreen and always-on-top queries all report false.
GdkWindowState window_state(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

json monitor_json(GdkMonitor* monitor) {
  // A missing monitor is reported as JSON null rather than as an error.
  if (monitor == nullptr) return nullptr;
  // GDK gives logical geometry and an integer scale. For example, a 1920x1080 monitor at scale 2
  // is reported as 3840x2160, and its position and work area are multiplied in the same way.
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", size_json(geometry.width * scale, geometry.height * scale)},
          {"position", position_json(geometry.x * scale, geometry.y * scale)},
          {"workArea",
           {{"position", position_json(work.x * scale, work.y * scale)},
            {"size", size_json(work.width * scale, work.height * scale)}}},
          {"scaleFactor", scale}};
}

void register_window_service(ServiceRegistry& registry) {
  // Each query resolves the window through `window_of` first, so the label check and the
  // missing-window error apply to all of them. `registry` is captured by reference and used only
  // while this function runs.
  auto query = [&](std::string_view command, std::function<json(GtkWindow*)> answer) {
    add(registry, "window", command, [answer](ServiceCall& call) { return answer(window_of(call)); });
  };
  // The factor is read anew on every call, so a window moved to a monitor with a different scale
  // gets the current value.
  auto scale = [](GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); };

  // This command skips `window_of`. It needs no window or label check and always lists exactly the
  // caller's own label.
  add(registry, "window", "get_all_windows", [](ServiceCall& call) { return json::array({call.page->window_label()}); });
  query("title", [](GtkWindow* w) {
    // A window without a title answers with an empty string instead of null.
    const char* title = gtk_window_get_title(w);
    return json(title ? title : "");
  });
  query("scale_factor", [=](GtkWindow* w) { return json(scale(w)); });
  query("inner_size", [=](GtkWindow* w) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w), &a);
    // The allocation is in logical pixels. For example, 800x600 at scale 2 answers 1600x1200.
    return size_json(a.width * scale(w), a.height * scale(w));
  });
  query("outer_size", [=](GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    GdkRectangle frame{};
    // The frame extents include decorations. Without a GdkWindow the zero-initialised rectangle
    // gives a size of 0x0.
    if (gdk) gdk_window_get_frame_extents(gdk, &frame);
    return size_json(frame.width * scale(w), frame.height * scale(w));
  });
  query("inner_position", [=](GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    int x = 0, y = 0;
    // This is the origin of the client area in root-window coordinates, or 0,0 when the window is
    // not yet realized.
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x * scale(w), y * scale(w));
  });
  query("outer_position", [=](GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    GdkRectangle frame{};
    if (gdk) gdk_window_get_frame_extents(gdk, &frame);
    return position_json(frame.x * scale(w), frame.y * scale(w));
  });
  query("is_focused", [](GtkWindow* w) { return json(static_cast<bool>(gtk_window_is_active(w))); });
  query("is_visible", [](GtkWindow* w) { return json(static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(w)))); });
  query("is_enabled", [](GtkWindow* w) { return json(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(w)))); });
  query("is_decorated", [](GtkWindow* w) { return json(static_cast<bool>(gtk_window_get_decorated(w))); });
  query("is_closable", [](GtkWindow* w) { return json(static_cast<bool>(gtk_window_get_deletable(w))); });
  query("is_resizable", [](GtkWindow* w) { return json(static_cast<bool>(gtk_window_get_resizable(w))); });
  // Maximizability follows resizability, matching the rule `internal_toggle_maximize` uses below.
  query("is_maximizable", [](GtkWindow* w) { return json(static_cast<bool>(gtk_window_get_resizable(w))); });
  // GTK gives no per-window minimize flag here, so every window reports true.
  query("is_minimizable", [](GtkWindow*) { return json(true); });
  query("is_maximized", [](GtkWindow* w) { return json(static_cast<bool>(gtk_window_is_maximized(w))); });
  query("is_minimized", [](GtkWindow* w) { return json((window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); });
  query("is_fullscreen", [](GtkWindow* w) { return json((window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); });
  query("is_always_on_top", [](GtkWindow* w) { return json((window_state(w) & GDK_WINDOW_STATE_ABOVE) != 0); });
  query("theme", [](GtkWindow* w) {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    // g_object_get returns a newly allocated copy of the theme name, which g_free releases below.
    // Example: prefer_dark false with "Adwaita-dark" gives "dark", while "Adwaita" gives "light".
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    bool dark = prefer_dark || (theme && (g_str_has_suffix(theme, "-dark") || g_str_has_suffix(theme, ":dark")));
    g_free(theme);
    return json(dark ? "dark" : "light");
  });
  query("current_monitor", [](GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // Without a realized GdkWindow there is no monitor to look up, so the answer is null.
    if (!gdk) return json(nullptr);
    return monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
  });
  query("primary_monitor", [](GtkWindow* w) {
    return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w))));
  });
  query("available_monitors", [](GtkWindow* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    json monitors = json::array();
    // Monitors are listed in the display's index order. Each one is described by `monitor_json`.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return monitors;
  });
  // This command is not a `query` because it reads arguments besides the label. It still goes
  // through `window_of`, so the label check applies.
  add(registry, "window", "monitor_from_point", [](ServiceCall& call) {
    GtkWindow* w = window_of(call);
    auto reader = call.reader();
    std::int64_t x = integer_arg(reader, "x"), y = integer_arg(reader, "y");
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    // Monitors are laid out in logical pixels; the point is physical.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      // The factor is 64-bit, so the products below are computed in 64 bits and huge coordinates
      // do not overflow int.
      std::int64_t factor = gdk_monitor_get_scale_factor(monitor);
      GdkRectangle g;
      gdk_monitor_get_geometry(monitor, &g);
      // The bounds are half-open and the first monitor that matches wins. For example, logical x 0
      // with width 1920 at scale 2 covers physical x 0 to 3839, so x 3840 misses it. A point on no
      // monitor gives null.
      if (x >= g.x * factor && x < (g.x + g.width) * factor && y >= g.y * factor && y < (g.y + g.height) * factor) {
        return monitor_json(monitor);
      }
    }
    return json(nullptr);
  });
  query("cursor_position", [=](GtkWindow* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    int x = 0, y = 0;
    // This is the pointer's logical root position, scaled by this window's factor rather than the
    // factor of the monitor under the pointer. It is 0,0 when there is no seat or pointer.
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x * scale(w), y * scale(w));
  });
  query("internal_toggle_maximize", [](GtkWindow* w) {
    // A window that is not resizable is left as it is. The reply is null in both cases.
    if (gtk_window_get_resizable(w)) {
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
    }
    return json(nullptr);
  });
}

void register_webview_service(ServiceRegistry& registry) {
  // Each window has exactly one web view, so the only entry uses the window's label for both
  // fields.
  add(registry, "webview", "get_all_webviews", [](ServiceCall& call) {
    const std::string& label = call.page->window_label();
    return json::array({{{"label", label}, {"windowLabel", label}}});
  });
  add(registry, "webview", "webview_size", [](ServiceCall& call) {
    GtkWidget* view = GTK_WIDGET(web_view_of(call));
    int scale = gtk_widget_get_scale_factor(view);
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    // Same logical-to-physical scaling as `inner_size`, but taken from the web view widget's own
    // allocation.
    return size_json(a.width * scale, a.height * scale);
  });
  add(registry, "webview", "webview_position", [](ServiceCall& call) {
    GtkWidget* view = GTK_WIDGET(web_view_of(call));
    int scale = gtk_widget_get_scale_factor(view);
    int x = 0, y = 0;
    // The offset is the web view's top-left corner relative to its toplevel widget, then scaled.
    gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &x, &y);
    return position_json(x * scale, y * scale);
  });
  add(registry, "webview", "internal_toggle_devtools", [](ServiceCall& call) {
    WebKitWebView* view = web_view_of(call);
    // The inspector needs developer extras, so they are turned on before it is opened.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    static constexpr const char* kOpen = "ombrelan-devtools-open";
    // The open state lives as object data on the inspector. The "closed" hook is connected at most
    // once, guarded by the "hooked" flag. It clears the open flag when the inspector is closed
    // from its own UI, so the next toggle opens it again instead of closing it.
    if (!g_object_get_data(G_OBJECT(inspector), "ombrelan-devtools-hooked")) {
      g_object_set_data(G_OBJECT(inspector), "ombrelan-devtools-hooked", GINT_TO_POINTER(1));
      // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
      // `kOpen` is static constexpr, so the lambda can use it without a capture.
      g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector* i, gpointer) {
                         g_object_set_data(G_OBJECT(i), kOpen, nullptr);
                       }),
                       nullptr);
    }
    if (g_object_get_data(G_OBJECT(inspector), kOpen)) {
      webkit_web_inspector_close(inspector);
      g_object_set_data(G_OBJECT(inspector), kOpen, nullptr);
    } else {
      webkit_web_inspector_show(inspector);
      g_object_set_data(G_OBJECT(inspector), kOpen, GINT_TO_POINTER(1));
    }
    return json(nullptr);
  });
}

void register_app_service(ServiceRegistry& registry, const AppConfig& config) {
  // `config` is captured by reference, so it must outlive every handler in the registry.
  add(registry, "app", "name", [&config](ServiceCall&) { return json(config.package.name); });
  add(registry, "app", "version", [&config](ServiceCall&) { return json(config.version); });
  add(registry, "app", "identifier", [&config](ServiceCall&) { return json(config.identifier); });
  // The shell is built into the program, so it shares the program's version.
  add(registry, "app", "shell_version", [&config](ServiceCall&) { return json(config.version); });
  // Not installed from a package format the program could tell apart.
  add(registry, "app", "bundle_type", [](ServiceCall&) { return json(nullptr); });
  add(registry, "app", "supports_multiple_windows", [](ServiceCall&) { return json(true); });
  // Application-level listeners exist for events of mobile systems; nothing here ever fires them.
  add(registry, "app", "register_listener", [](ServiceCall& call) {
    auto reader = call.reader();
    // The value is read only so the reader checks the argument, then it is dropped.
    reader.text("event");
    return json(nullptr);
  });
  add(registry, "app", "remove_listener", [](ServiceCall& call) {
    auto reader = call.reader();
    reader.text("event");
    return json(nullptr);
  });
}

// Listeners of a page end when it loads anew: its callbacks are gone with the old document.
void forget_listeners_on_reload(EventHub& events, Page& page) {
  WebKitWebView* view = page.web_view();
  // The view is hooked at most once, with its object data as the guard. Later calls, including
  // each further `listen`, return here.
  if (view == nullptr || g_object_get_data(G_OBJECT(view), "ombrelan-events-hooked")) return;
  g_object_set_data(G_OBJECT(view), "ombrelan-events-hooked", GINT_TO_POINTER(1));
  struct Hook {
    EventHub* events;
    const Page* page;
  };
  // On WEBKIT_LOAD_COMMITTED the new document has replaced the old one, so all listeners keyed to
  // this page are dropped. The Hook is allocated on the heap and is deleted by the destroy-notify
  // when the handler is disconnected.
  g_signal_connect_data(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                          auto* hook = static_cast<Hook*>(data);
                          // `hook->page` is only passed to `forget_page`, which compares it with
                          // `page_key` and never dereferences it.
                          if (event == WEBKIT_LOAD_COMMITTED) hook->events->forget_page(hook->page);
                        }),
                        new Hook{&events, &page},
                        [](gpointer data, GClosure*) { delete static_cast<Hook*>(data); }, G_CONNECT_DEFAULT);
}

void register_event_service(ServiceRegistry& registry, EventHub& events) {
  auto event_name = [](const lib::CommandArgs& args) {
    std::string name = args.text("event");
    // The name is checked before any listener is stored or any event is sent.
    if (!is_valid_event_name(name)) {
      throw args.invalid("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    return name;
  };
  add(registry, "event", "listen", [&events, event_name](ServiceCall& call) {
    auto reader = call.reader();
    std::string event = event_name(reader);
    // An empty target means the listener hears both `emit` and `emit_to` sent to its own window.
    std::string target = reader.optional_text("target").value_or("");
    std::uint64_t handler = unsigned_arg(reader, "handler");
    // The handler must fit in 32 bits. For example, 4294967296 is refused with the "expected u32"
    // message.
    if (handler > std::numeric_limits<std::uint32_t>::max()) {
      throw reader.invalid("handler", "invalid value: integer `" + std::to_string(handler) + "`, expected u32");
    }
    // The reload hook is installed before the first listener is stored, so listeners never outlive
    // their page's document.
    forget_listeners_on_reload(events, *call.page);
    auto id = events.listen(std::move(event), std::move(target), call.page, static_cast<std::uint32_t>(handler));
    // `listen` returns nullopt once this page already holds `kMaxListenersPerPage` listeners.
    if (!id) throw lib::CommandError("Too many event listeners");
    return json(*id);
  });
  add(registry, "event", "unlisten", [&events, event_name](ServiceCall& call) {
    auto reader = call.reader();
    std::string event = event_name(reader);
    // Both the name and the id must match. An unknown pair is ignored without error.
    events.unlisten(event, unsigned_arg(reader, "eventId"));
    return json(nullptr);
  });
  add(registry, "event", "emit", [&events, event_name](ServiceCall& call) {
    auto reader = call.reader();
    std::string event = event_name(reader);
    const json* payload = reader.optional("payload");
    // A missing payload is delivered as JSON null.
    events.emit(event, payload ? *payload : json(nullptr));
    return json(nullptr);
  });
  add(registry, "event", "emit_to", [&events, event_name](ServiceCall& call) {
    auto reader = call.reader();
    // Here the target is read before the event name and is not checked against the event-name
    // rule.
    std::string target = reader.text("target");
    std::string event = event_name(reader);
    const json* payload = reader.optional("payload");
    events.emit_to(target, event, payload ? *payload : json(nullptr));
    return json(nullptr);
  });
}

void register_path_service(ServiceRegistry& registry, const AppConfig& config) {
  // Registers a command whose only argument is the text `path`, passed straight to `answer`.
  auto one = [&](std::string_view command, std::function<json(const std::string&)> answer) {
    add(registry, "path", command, [answer](ServiceCall& call) { return answer(call.reader().text("path")); });
  };
  one("normalize", [](const std::string& p) { return json(path_normalize(p)); });
  one("dirname", [](const std::string& p) { return json(path_dirname(p)); });
  one("extname", [](const std::string& p) { return json(path_extname(p)); });
  one("is_absolute", [](const std::string& p) { return json(path_is_absolute(p)); });
  add(registry, "path", "basename", [](ServiceCall& call) {
    auto reader = call.reader();
    std::string path = reader.text("path");
    // A missing `ext` is passed as an empty string.
    return json(path_basename(path, reader.optional_text("ext").value_or("")));
  });
  add(registry, "path", "join", [](ServiceCall& call) { return json(path_join(text_list(call.reader(), "paths"))); });
  add(registry, "path", "resolve", [](ServiceCall& call) {
    std::error_code error;
    // If the working directory cannot be read, relative parts resolve against "/".
    std::string cwd = std::filesystem::current_path(error).string();
    return json(path_resolve(text_list(call.reader(), "paths"), error ? "/" : cwd));
  });
  add(registry, "path", "resolve_directory", [&config](ServiceCall& call) {
    auto reader = call.reader();
    std::string name = reader.text("directory");
    std::optional<std::string> relative = reader.optional_text("path");
    auto dir = resolve_directory(name, config.identifier);
    // An unknown directory name is an error rather than null.
    if (!dir) throw lib::CommandError("The folder " + name + " is not known on this system");
    // An empty or missing `path` returns the directory itself. Otherwise the directory and `path`
    // are joined with `path_join`, just as the join command does.
    if (!relative || relative->empty()) return json(*dir);
    const std::vector<std::string> parts{*dir, *relative};
    return json(path_join(parts));
  });
}

void register_unsupported(ServiceRegistry& registry) {
  struct Service {
    std::string_view name;
    std::vector<std::string_view> commands;
  };
  // The "window" entry adds two more window commands, and these only reject.
  const Service services[] = {
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"resources", {"close"}},
      {"window", {"activity_name", "scene_identifier"}},
  };
  for (const auto& service : services) {
    for (auto command : service.commands) {
      // Every listed command rejects with the standard text built from `call.name`.
      registry.add(service.name, command, [](ServiceCall call) { call.reply.reject(unsupported_command_text(call.name)); });
    }
  }
}

class CoreServices final : public ShellService {
 public:
  std::string_view name() const override { return "core"; }
  // Every service is registered into the app's one registry. The event service and
  // `announce_deep_link` share the hub returned by `event_hub()`.
  void init(App& app) override {
    ServiceRegistry& registry = app.services();
    register_app_service(registry, app.config());
    register_event_service(registry, event_hub());
    register_window_service(registry);
    register_webview_service(registry);
    register_path_service(registry, app.config());
    register_unsupported(registry);
  }
};

}  // namespace

EventHub& event_hub() {
  // This function-local static is built on first use and lives until the program exits. That
  // lifetime is what the reload hook's raw pointer to it relies on.
  static EventHub hub;
  return hub;
}

DeepLinkService& deep_links() {
  static DeepLinkService service;
  return service;
}

// The payload is a one-element list. The link goes to every listener of `kDeepLinkEvent`, in
// whichever window.
void announce_deep_link(const std::string& link) { event_hub().emit(kDeepLinkEvent, json::array({link})); }

namespace {
// Nothing in this file clears the flag once `request_restart` sets it.
bool restart_flag = false;
std::string activation_token;
}  // namespace

bool restart_requested() { return restart_flag; }
void request_restart() { restart_flag = true; }
// Empty until `set_hand_over_activation_token` is called.
const std::string& hand_over_activation_token() { return activation_token; }
void set_hand_over_activation_token(std::string token) { activation_token = std::move(token); }

std::string unsupported_command_text(std::string_view name) {
  // Example: "popup" gives "Command popup is not supported on this system".
  return "Command " + std::string(name) + " is not supported on this system";
}

std::vector<std::unique_ptr<ShellService>> core_services() {
  std::vector<std::unique_ptr<ShellService>> services;
  // The list holds exactly one service, which registers all the commands above.
  services.push_back(std::make_unique<CoreServices>());
  return services;
}

}  // namespace ombrelan::shell
