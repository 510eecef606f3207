#pragma once
// A page shown in one of the application's windows, as calls and services see it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace ombrelan::shell {

class Page {
 public:
  virtual ~Page() = default;

  // The label of the page's window ("main").
  virtual const std::string& window_label() const = 0;
  // The address the page shows now.
  virtual std::string url() const = 0;
  // True while the page is one of ours: served from the embedded web UI on the app's own origin.
  virtual bool is_app_page() const = 0;

  // Calls the page's callback `id` (made with the page's `transformCallback`) with `payload`. Any
  // thread; the call reaches the page on the main thread, in the order made. Dropped once the page is
  // gone or has navigated away from the app's origin.
  virtual void run_callback(std::uint32_t id, nlohmann::ordered_json payload) = 0;

  // The GTK window and web view (main thread only; null where there is no real window, as in tests).
  virtual GtkWindow* gtk_window() = 0;
  virtual WebKitWebView* web_view() = 0;
};

}  // namespace ombrelan::shell
