/*
 * Moves work onto the default GLib main context as a one-shot idle source at default priority,
 * whatever context the calling thread uses; the heap-held function is freed when the source is
 * destroyed.
 */
#include "shell/main_thread.h"

#include <glib.h>

namespace ombrelan::shell {

void run_on_main(std::function<void()> work) {
  auto* held = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace ombrelan::shell
