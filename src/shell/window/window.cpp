#include "shell/window/window.h"

#include "shell/main_thread.h"
#include "shell/window/rendering.h"
#include "shell/scheme/scheme.h"
#include "shell/startup_trace.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace ombrelan::shell {
namespace {

GdkPixbuf* pixbuf_of(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Accelerated compositing only where a GPU does the drawing. Without one the engine composites with
// Mesa's software rasteriser, and the start-up benchmark under Xvfb measured what that costs: the web
// process holds about 95 MiB more (PSS about 210 MiB against 115 MiB), and the first frame of the main
// layout comes no sooner. There pages are drawn without compositing (WebGL is then off; the web UI
// uses none). Where a GPU is present the engine's default stays. (The rest of the choice is made at
// start, see rendering.cpp.)
void choose_compositing(WebKitSettings* settings) {
  if (!rendering().gpu) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace

std::shared_ptr<AppWindow> AppWindow::create(const WindowConfig& config, const Icon& icon, const Options& options) {
  std::shared_ptr<AppWindow> self(new AppWindow());
  self->label_ = config.label;
  self->on_destroyed_ = options.on_destroyed;

  // The view comes first and starts loading at once: the engine launches the page's process on the
  // first load, so that process starts while the window is still being built.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options.context,
                                            "user-content-manager", options.content, "is-controlled-by-automation",
                                            options.controlled_by_automation ? TRUE : FALSE, nullptr));
  self->view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(self->view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  choose_compositing(settings);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

  if (options.before_load) options.before_load(self);
  webkit_web_view_load_uri(self->view_, options.url.c_str());
  trace_milestone("web-view");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = GTK_WINDOW(window);
  gtk_window_set_title(self->window_, config.title.c_str());
  gtk_window_set_default_size(self->window_, config.width, config.height);
  gtk_window_set_resizable(self->window_, config.resizable);
  gtk_window_set_decorated(self->window_, config.decorations);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(self->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (GdkPixbuf* pixbuf = pixbuf_of(icon)) {
    gtk_window_set_icon(self->window_, pixbuf);
    g_object_unref(pixbuf);
  }

  gtk_container_add(GTK_CONTAINER(window), view);

  // The window and its view die together; the page stops being reachable at once.
  std::weak_ptr<AppWindow> weak = self;
  g_signal_connect_data(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          auto* held = static_cast<std::weak_ptr<AppWindow>*>(data);
                          if (auto self_window = held->lock()) {
                            self_window->window_ = nullptr;
                            self_window->view_ = nullptr;
                            if (self_window->on_destroyed_) self_window->on_destroyed_();
                          }
                        }),
                        new std::weak_ptr<AppWindow>(weak),
                        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<AppWindow>*>(data); },
                        static_cast<GConnectFlags>(0));

  if (config.visible) {
    gtk_widget_show_all(window);
    if (config.focus) gtk_window_present(self->window_);
    trace_milestone("window-shown");
  }
  return self;
}

AppWindow::~AppWindow() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

std::string AppWindow::url() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr ? uri : "";
}

bool AppWindow::is_app_page() const { return is_app_url(url()); }

void AppWindow::run_callback(std::uint32_t id, nlohmann::ordered_json payload) {
  std::weak_ptr<AppWindow> weak = weak_from_this();
  run_on_main([weak, id, payload = std::move(payload)] {
    auto window = weak.lock();
    if (!window || window->view_ == nullptr || !window->is_app_page()) return;
    const std::string script =
        "window.__OMBRELAN__&&window.__OMBRELAN__.runCallback(" + std::to_string(id) + "," +
        payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ")";
    webkit_web_view_evaluate_javascript(window->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace ombrelan::shell
