/*
 * Builds and runs the application on GTK and WebKit. AppBuilder::build moves the configuration,
 * the command line and the services into a new App and initialises every service in order. Unless
 * one of them ended the start, it then opens the display, creates the website data manager and the
 * web context, registers the app scheme and prepares the bridge routes. App::run queues one idle
 * callback that creates the windows, notifies the services and calls the setup hook, then runs the
 * main loop until exit quits it. The destructor drops the windows before the context and the data
 * manager.
 */
#include "shell/app.h"

#include "shell/bridge/bridge.h"
#include "shell/scheme/scheme.h"
#include "shell/startup_trace.h"
#include "shell/window/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <exception>

namespace ombrelan::shell {

// The routes are handed to install_bridge by address, so this struct has to live as long as any
// window's bridge; the data manager reference is released in ~App.
struct App::Native {
  WebKitWebsiteDataManager* data = nullptr;
  BridgeRoutes routes;
  GMainLoop* loop = nullptr;
};

namespace {

// Chooses the text of the BuildError raised when gtk_init_check fails: if neither variable is set
// or non-empty it says so, else it names DISPLAY, falling back to WAYLAND_DISPLAY when DISPLAY is
// empty (DISPLAY unset, WAYLAND_DISPLAY "wayland-0" gives "cannot open the display wayland-0").
std::string display_error() {
  const char* x11 = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return "no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  }
  return std::string("cannot open the display ") + (x11 != nullptr && *x11 != '\0' ? x11 : wayland);
}

// Browser storage of the page lives under "<XDG data folder>/<identifier>", its cache under the XDG
// cache folder likewise.
WebKitWebsiteDataManager* data_manager_for(const std::string& identifier) {
  gchar* data = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  // The caller owns the returned reference; the two folder strings are freed once the manager has
  // been constructed with them.
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data, "base-cache-directory", cache, nullptr));
  g_free(data);
  g_free(cache);
  return manager;
}

}  // namespace

AppBuilder& AppBuilder::service(std::unique_ptr<ShellService> service) {
  services_.push_back(std::move(service));
  return *this;
}

// A later call replaces an earlier hook, as dispatcher does for the dispatcher.
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::dispatcher(Dispatcher dispatch) {
  dispatch_ = std::move(dispatch);
  return *this;
}

// The builder's services and hooks are moved out and its service list cleared, so a second build
// gets none of them.
std::unique_ptr<App> AppBuilder::build(AppConfig config, std::vector<std::string> arguments,
                                       std::vector<std::unique_ptr<ShellService>> core_services) {
  std::unique_ptr<App> app(new App());
  app->config_ = std::move(config);
#ifdef OMBRELAN_AUTOMATION
  // std::erase removes every occurrence of the option, so arguments() never shows it.
  app->automation_ = std::find(arguments.begin(), arguments.end(), automation_option) != arguments.end();
  std::erase(arguments, std::string(automation_option));
#endif
  app->arguments_ = std::move(arguments);
  app->setup_ = std::move(setup_);
  app->dispatch_ = std::move(dispatch_);
  // Core services go first, then the builder's in registration order; this is the order of init
  // and windows_created.
  app->services_ = std::move(core_services);
  for (auto& service : services_) app->services_.push_back(std::move(service));
  services_.clear();
  // These checks run before any service is initialised, so a bad configuration starts nothing.
  if (app->config_.assets == nullptr) throw BuildError("the configuration names no web UI assets");
  if (app->config_.windows.empty()) throw BuildError("the configuration names no window");

  // The services come first, before the display or anything of the web engine: a second start
  // hands over in the single-instance guard and ends without paying for either.
  for (auto& service : app->services_) {
    try {
      service->init(*app);
    } catch (const std::exception& error) {
      // Only std::exception is wrapped, with the service's name in front (e.g. "updater: <what>");
      // anything else propagates as it is.
      throw BuildError(std::string(service->name()) + ": " + error.what());
    }
    // The App returned here has no native_ and no context_; run returns the code before it would
    // touch either.
    if (app->early_exit_) return app;
  }

  if (!gtk_init_check(nullptr, nullptr)) throw BuildError(display_error());
  trace_milestone("gtk-ready");

  app->native_ = std::make_unique<App::Native>();
  auto& native = *app->native_;
  native.data = data_manager_for(app->config_.identifier);
  app->context_ = webkit_web_context_new_with_website_data_manager(native.data);
  webkit_web_context_set_cache_model(app->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(app->context_, *app->config_.assets);
  trace_web_context(app->context_);
  // The dispatcher is copied; the registry and the App are reached through pointers, valid while
  // the App lives.
  native.routes = BridgeRoutes{.dispatch = app->dispatch_, .services = &app->registry_, .app = app.get()};

  if (app->automation_) {
    webkit_web_context_set_automation_allowed(app->context_, TRUE);
    // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK; the
    // App pointer is the user data.
    g_signal_connect(app->context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<App*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->config_.product_name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer app_data) -> WebKitWebView* {
                                          auto* owner = static_cast<App*>(app_data);
                                          // A WebDriver session drives the first window's view, or
                                          // gets null when no window exists yet.
                                          return owner->windows_.empty() ? nullptr : owner->windows_.front()->web_view();
                                        }),
                                        data);
                     }),
                     app.get());
  }

  return app;
}

App::~App() {
  // Windows go first so their views are gone before the context and the data manager they were
  // made with; the loop exists only if run created it.
  windows_.clear();
  if (native_) {
    if (native_->loop != nullptr) g_main_loop_unref(native_->loop);
  }
  if (context_ != nullptr) g_object_unref(context_);
  if (native_ && native_->data != nullptr) g_object_unref(native_->data);
}

void App::add_page_script(std::string source) { page_scripts_.push_back(std::move(source)); }

void App::set_opener(Opener opener) { opener_ = std::move(opener); }

std::optional<std::string> App::open_url(const std::string& url) {
  // Without an opener the failure comes back as error text rather than an exception.
  if (!opener_) return std::string("No opener is available to open ") + url;
  return opener_(url);
}

std::vector<std::shared_ptr<Page>> App::windows() const { return windows_; }

std::shared_ptr<Page> App::window(std::string_view label) const {
  for (const auto& window : windows_) {
    if (window->window_label() == label) return window;
  }
  return nullptr;
}

void App::end_start(int code) { early_exit_ = code; }

// Called before run has created the loop, this only records the code.
void App::exit(int code) {
  exit_code_ = code;
  if (native_ && native_->loop != nullptr) g_main_loop_quit(native_->loop);
}

void App::create_windows() {
  for (const auto& config : config_.windows) {
    // Each window's view has its own content manager, so the bridge knows which page calls.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto window = AppWindow::create(
        config, config_.icon,
        AppWindow::Options{.context = context_,
                           .content = content,
                           .controlled_by_automation = automation_,
                           .url = app_page_url(config.page),
                           .before_load =
                               [&](const std::shared_ptr<AppWindow>& page) {
                                 // Each page gets the bridge with its own content manager and
                                 // every page script collected while the services were
                                 // initialised.
                                 install_bridge(content, page, native_->routes, page_scripts_);
                                 trace_web_view(page->web_view(), content);
                               },
                           .on_destroyed = [this] { exit(0); }});
    g_object_unref(content);
    windows_.push_back(window);
  }
}

int App::run() {
  // Must come before any use of native_, which an ended start never created.
  if (early_exit_) return *early_exit_;
  native_->loop = g_main_loop_new(nullptr, FALSE);
  // The windows are made once the loop runs, then the services hear of them, then the setup hook.
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<App*>(data);
        try {
          self->create_windows();
          for (auto& service : self->services_) service->windows_created(*self);
          if (self->setup_) self->setup_error_ = self->setup_(*self);
        } catch (const std::exception& error) {
          self->setup_error_ = error.what();
        }
        // An error from the hook or an exception from any step stops the loop with code 101; run
        // then throws instead of returning that code.
        if (self->setup_error_) self->exit(101);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(native_->loop);
  if (setup_error_) throw SetupError(*setup_error_);
  return exit_code_;
}

}  // namespace ombrelan::shell
