// A minimal program around the single-instance guard, for tests with real processes: prints its
// role, and as the primary instance prints every hand-over it receives as one JSON line until it
// gets SIGTERM.

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "shell/instance/single_instance.h"

using ombrelan::shell::HandOver;
using ombrelan::shell::SingleInstanceGuard;

int main(int argc, char** argv) {
  // The hand-over this process would send: its working directory, its full argv including the
  // program path, and the activation token when the environment has one.
  HandOver self;
  self.working_directory = std::filesystem::current_path().string();
  self.arguments.assign(argv, argv + argc);
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN")) self.activation_token = token;

  ombrelan::shell::SingleInstanceOptions options;
  options.identifier = "com.kavro.desktop";
  options.receive_timeout = std::chrono::milliseconds(1000);
  auto guard = SingleInstanceGuard::acquire(options, self);

  // Only the primary keeps running. The other roles print their role and exit with 0.
  switch (guard->role()) {
    case SingleInstanceGuard::Role::handed_over:
      std::puts("role handed_over");
      return 0;
    case SingleInstanceGuard::Role::independent:
      std::puts("role independent");
      return 0;
    case SingleInstanceGuard::Role::primary:
      break;
  }
  std::puts("role primary");
  // Flushing lets the test, reading through a pipe, see the role line at once instead of when the
  // buffer fills.
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Each hand-over becomes one JSON line. The replace handler makes dump substitute invalid UTF-8
  // in arguments instead of throwing.
  guard->serve([](HandOver hand_over) {
    nlohmann::ordered_json line{{"cwd", hand_over.working_directory},
                        {"args", hand_over.arguments},
                        {"token", hand_over.activation_token}};
    std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  });
  // SIGTERM ends the loop. The unary plus turns the captureless lambda into the plain function
  // pointer GLib takes.
  g_unix_signal_add(SIGTERM, +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  // The guard is released after the loop stops and before the loop is freed.
  guard->release();
  g_main_loop_unref(loop);
  return 0;
}
