#pragma once
// The application: the shell's services, the window "main" on the embedded web UI, the bridge and the
// event loop. Assembled with AppBuilder, built once on the main thread, then run.

#include "lib/call.h"
#include "shell/app_config.h"
#include "shell/window/page.h"
#include "shell/services/service_registry.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace ombrelan::shell {

class App;

// One of the shell's services. Services are initialised in registration order while the application
// is built; they register their commands (app.services().add) and page scripts there.
class ShellService {
 public:
  virtual ~ShellService() = default;
  virtual std::string_view name() const = 0;
  // Main thread, before the display is opened and before anything of the web engine exists (so
  // app.web_context() is null here). Throw to fail the start (fatal); call app.end_start(code) to end
  // the process right after this service (a second start that handed over).
  virtual void init(App& app) = 0;
  // Main thread, once the windows exist and before the setup hook.
  virtual void windows_created(App& app) { (void)app; }
};

// The program's setup hook: nullopt on success, else the error text (fatal).
using SetupHook = std::function<std::optional<std::string>(App&)>;
// The command dispatcher: true when it took the call (see lib/dispatch.h).
using Dispatcher = std::function<bool(lib::Call&&)>;
// Opens a URL with the system's handler: nullopt on success, else the error text. Any thread.
using Opener = std::function<std::optional<std::string>(const std::string& url)>;

// Building the application failed; what() is the shell's error.
class BuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Creating the windows or the setup hook failed; what() is the error.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns on the WebDriver automation of the window. Only test builds (OMBRELAN_AUTOMATION) know the
// option; elsewhere it is an argument like any other.
inline constexpr std::string_view automation_option = "--automation";

class AppBuilder {
 public:
  AppBuilder& service(std::unique_ptr<ShellService> service);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& dispatcher(Dispatcher dispatch);

  // Initialises the core services and the registered services in order, then, unless one of them
  // ended the start, sets up GTK and the web context. `arguments` is the command line, program path
  // first. Main thread. Throws BuildError.
  std::unique_ptr<App> build(AppConfig config, std::vector<std::string> arguments,
                             std::vector<std::unique_ptr<ShellService>> core_services);

 private:
  std::vector<std::unique_ptr<ShellService>> services_;
  SetupHook setup_;
  Dispatcher dispatch_;
};

class App final : public lib::AppHandle {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return config_; }
  // The command line, program path first, without the automation option (in test builds).
  const std::vector<std::string>& arguments() const { return arguments_; }
  ServiceRegistry& services() { return registry_; }
  WebKitWebContext* web_context() { return context_; }

  // A script run in the page's own world, in the top frame of every app page, before the page's own
  // scripts. Only while services are initialised.
  void add_page_script(std::string source);

  // The system opener, which `open_url` uses (the opener service sets it).
  void set_opener(Opener opener);
  std::optional<std::string> open_url(const std::string& url) override;

  // The trust store the program's HTTPS calls share (its owner outlives the app).
  void set_trust_store(http_exec::TrustStore* store) { trust_store_ = store; }
  http_exec::TrustStore* trust_store() override { return trust_store_; }

  // The windows in creation order (the only one is "main"), and one by label. Main thread.
  std::vector<std::shared_ptr<Page>> windows() const;
  std::shared_ptr<Page> window(std::string_view label) const;

  // During init: ends the process with `code` once the current service returns.
  void end_start(int code);
  // True when a service ended the start (the display and the web engine were never set up).
  bool ended_at_start() const { return early_exit_.has_value(); }
  // Ends the event loop; `run` then returns `code`. Main thread.
  void exit(int code);

  // Creates the windows, runs the services' windows_created and the setup hook, then the event loop
  // until the application ends; returns the exit code. Throws SetupError (after the loop has
  // stopped) when a window could not be created or the setup hook failed.
  int run();

 private:
  friend class AppBuilder;
  App() = default;
  void create_windows();

  AppConfig config_;
  std::vector<std::string> arguments_;
  bool automation_ = false;
  ServiceRegistry registry_;
  std::vector<std::unique_ptr<ShellService>> services_;  // core services first
  SetupHook setup_;
  Dispatcher dispatch_;
  std::vector<std::string> page_scripts_;
  Opener opener_;
  http_exec::TrustStore* trust_store_ = nullptr;
  std::optional<int> early_exit_;
  int exit_code_ = 0;
  std::optional<std::string> setup_error_;
  struct Native;
  std::unique_ptr<Native> native_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::shared_ptr<Page>> windows_;
};

}  // namespace ombrelan::shell
