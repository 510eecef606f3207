#pragma once
// The application's window: a GTK window holding one web view on the app's own pages.

#include "shell/app_config.h"
#include "shell/window/page.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace ombrelan::shell {

class AppWindow final : public Page, public std::enable_shared_from_this<AppWindow> {
 public:
  struct Options {
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool controlled_by_automation = false;
    std::string url;  // the page to show
    // Runs once the view exists, before its page starts loading (installs the bridge).
    std::function<void(const std::shared_ptr<AppWindow>&)> before_load;
    std::function<void()> on_destroyed;  // the window was closed
  };

  // Creates the window and starts loading its page; shows it when the configuration says so.
  static std::shared_ptr<AppWindow> create(const WindowConfig& config, const Icon& icon, const Options& options);

  ~AppWindow() override;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  const std::string& window_label() const override { return label_; }
  std::string url() const override;
  bool is_app_page() const override;
  void run_callback(std::uint32_t id, nlohmann::ordered_json payload) override;
  GtkWindow* gtk_window() override { return window_; }
  WebKitWebView* web_view() override { return view_; }

 private:
  AppWindow() = default;

  std::string label_;
  GtkWindow* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  std::function<void()> on_destroyed_;
};

}  // namespace ombrelan::shell
