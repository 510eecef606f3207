#include "shell/instance/second_start.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace ombrelan::shell {

void bring_window_forward(GtkWindow* window, const std::string& activation_token) {
  if (window == nullptr) return;
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  if (!activation_token.empty()) {
    gtk_window_set_startup_id(window, activation_token.c_str());  // presents with the token's time
    return;
  }
  // Without a token, a fresh server time lets window managers that guard against focus stealing
  // see the request as current.
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
#endif
  gtk_window_present_with_time(window, time);
}

std::string activation_token_from_environment() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* token = std::getenv(name); token != nullptr && *token != '\0') return token;
  }
  return {};
}

}  // namespace ombrelan::shell
