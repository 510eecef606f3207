#include "lib/run.h"
#include "http_exec/trust_store.h"

#include "lib/config.h"
#include "lib/dispatch.h"
#include "shell/app.h"
#include "shell/services/process_control.h"
#include "shell/window/rendering.h"
#include "shell/instance/second_start.h"
#include "shell/services/service_slots.h"
#include "shell/services/shell_services.h"
#include "shell/startup_trace.h"
#include "shell/window/web_processes.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace ombrelan {
namespace {

constexpr std::size_t config_thread_stack = 8 * 1024 * 1024;
constexpr const char* config_thread_name = "ombrelan-config";
constexpr int fatal_exit_code = 101;

std::string_view source_path(const char* file) {
  std::string_view path(file);
  if (auto at = path.rfind("/src/"); at != std::string_view::npos) path.remove_prefix(at + 1);
  return path;
}

// Fatal start-up failures: one report naming the thread, the source location and the message, then
// exit code 101. The process ends without waiting for anything.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current()) {
  const std::string_view file = source_path(where.file_name());
  std::fprintf(stderr, "thread 'main' failed at %.*s:%u: %.*s\n", static_cast<int>(file.size()), file.data(),
               static_cast<unsigned>(where.line()), static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(fatal_exit_code);
}

std::optional<std::string> on_setup(shell::App& /*app*/) { return std::nullopt; }

// A second start brings the window forward: unminimise, show, focus, each asked whatever became of
// the one before.
void on_second_instance(shell::App& app, std::vector<std::string> /*arguments*/, std::string /*working_directory*/) {
  const auto windows = app.windows();
  if (windows.empty()) return;
  shell::bring_window_forward(windows.front()->gtk_window(), shell::hand_over_activation_token());
}

struct ConfigJob {
  std::optional<lib::AppContext> context;
  std::string failure;
};

void* config_thread_body(void* data) {
  auto& job = *static_cast<ConfigJob*>(data);
  pthread_setname_np(pthread_self(), config_thread_name);
  try {
    job.context = lib::run::inner();
  } catch (const std::exception& error) {
    job.failure = error.what();
  } catch (...) {
    job.failure = "unknown failure";
  }
  return nullptr;
}

// The application context, built on a thread of its own with an 8 MiB stack.
lib::AppContext build_context() {
  ConfigJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, config_thread_stack);
  pthread_t thread{};
  const int rc = pthread_create(&thread, &attributes, config_thread_body, &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "thread '%s' failed: %s\n", config_thread_name, job.failure.c_str());
    std::fputs("the generated application context failed during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(fatal_exit_code);
  }
  return std::move(*job.context);
}

}  // namespace

void run(int argc, char** argv) {
  shell::trace_milestone("main");
  shell::choose_rendering();  // before any other thread exists: it sets variables of the environment
  shell::AppBuilder builder;
  builder.service(shell::single_instance_service(on_second_instance))
      .service(shell::deep_link_service())
      .service(shell::opener_service())
      .service(shell::updater_service())
      .service(shell::process_service())
      .setup(on_setup)
      .dispatcher([](lib::Call&& call) { return lib::dispatch_command(std::move(call)); });

  lib::AppContext context = build_context();

  // Read once for every HTTPS call of the program; it lives until the process ends (std::_Exit below),
  // as calls still running are not waited for.
  http_exec::TrustStore trust;
  std::unique_ptr<shell::App> app;
  try {
    app = builder.build(std::move(context), std::vector<std::string>(argv, argv + argc), shell::core_services());
  } catch (const std::exception& error) {
    fatal(std::string("error while running Ombrelan desktop application: ") + error.what());
  }
  app->set_trust_store(&trust);
  if (app->ended_at_start()) {  // a second start that handed over: nothing of the window to wind down
    const int code = app->run();
    std::fflush(nullptr);
    std::_Exit(code);
  }

  int code = 0;
  try {
    code = app->run();
  } catch (const shell::SetupError& error) {
    fatal(std::string("Failed to setup app: ") + error.what());
  }
  // Closing the web view and its context lets the web view's processes write out the page's storage;
  // command tasks still running are not waited for.
  std::vector<std::string> arguments = app->arguments();  // without the test-only automation option
  app.reset();
  shell::wait_for_web_processes(std::chrono::seconds(3));
  std::fflush(nullptr);
  if (shell::restart_requested()) {
    // The application has let go of everything a new instance needs (the single-instance lock too).
    std::string failure = shell::replace_process(shell::current_executable_path(), arguments);
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::_Exit(1);
  }
  std::_Exit(code);
}

}  // namespace ombrelan
