// The services the program registers beside the core ones: single-instance guard, deep links,
// opener and process control (the updater lives with the self-updater).

#include <filesystem>
#include <limits>

#include "lib/runtime.h"
#include "shell/app.h"
#include "shell/services/opener.h"
#include "shell/services/permissions.h"
#include "shell/instance/second_start.h"
#include "shell/services/service_slots.h"
#include "shell/services/shell_services.h"
#include "shell/instance/single_instance.h"

namespace ombrelan::shell {

namespace {

using json = nlohmann::ordered_json;

// At init, acquires the guard with this start's own hand-over (working directory, arguments and
// activation token), then acts on the role the guard reports.
class SingleInstanceSlot final : public ShellService {
 public:
  explicit SingleInstanceSlot(SecondInstanceHandler on_second_instance) : on_second_instance_(std::move(on_second_instance)) {}

  std::string_view name() const override { return "single-instance"; }

  void init(App& app) override {
    HandOver self;
    std::error_code error;
    // The error_code overload means a vanished working directory gives an empty string instead of
    // throwing.
    self.working_directory = std::filesystem::current_path(error).string();
    self.arguments = app.arguments();
    self.activation_token = activation_token_from_environment();
    SingleInstanceOptions options;
    options.identifier = app.config().identifier;
    guard_ = SingleInstanceGuard::acquire(options, self);
    // handed_over: another instance received this start, so end_start(0) ends it. independent: the
    // program runs without serving. primary: falls through to serve later starts.
    switch (guard_->role()) {
      case SingleInstanceGuard::Role::handed_over:
        app.end_start(0);
        return;
      case SingleInstanceGuard::Role::independent:
        return;
      case SingleInstanceGuard::Role::primary:
        break;
    }
    guard_->serve([this, &app](HandOver hand_over) {
      // The deep-link service sees the arguments first, then the program's handler runs.
      if (auto link = deep_links().hand_over(hand_over.arguments)) announce_deep_link(*link);
      // The token is set only while the handler runs and cleared after it, so it applies to this
      // hand-over alone.
      set_hand_over_activation_token(hand_over.activation_token);
      on_second_instance_(app, std::move(hand_over.arguments), std::move(hand_over.working_directory));
      set_hand_over_activation_token({});
    });
  }

 private:
  SecondInstanceHandler on_second_instance_;
  std::unique_ptr<SingleInstanceGuard> guard_;  // released with the application, before a restart
};

class DeepLinkSlot final : public ShellService {
 public:
  std::string_view name() const override { return "deep-link"; }
  void init(App& app) override {
    // The configuration names the desktop's one scheme: {"desktop": {"schemes": ["ombrelan"]}}.
    const json desktop = app.config().services.value("deep-link", json::object()).value("desktop", json::object());
    // Only the first entry is used, and only if it is a string; otherwise deep_links keeps the
    // scheme it had.
    if (auto list = desktop.find("schemes"); list != desktop.end() && list->is_array() && !list->empty() &&
                                             list->front().is_string()) {
      deep_links().set_scheme(list->front().get<std::string>());
    }
    // Started after the scheme is set, so this start's arguments are read against it.
    deep_links().start(app.arguments());
    app.services().add("deep-link", "get_current", [](ServiceCall call) {
      const auto& current = deep_links().current();
      // The page gets a one-element array holding the current link, or null when there is none.
      call.reply.resolve(current ? json::array({*current}) : json(nullptr));
    });
  }
};

class OpenerSlot final : public ShellService {
 public:
  std::string_view name() const override { return "opener"; }
  void init(App& app) override {
    // The host's opener is the unscoped handler; only the page's open_url command passes through
    // the scope check.
    app.set_opener(open_url_with_default_handler);
    // Calls the page script with a callback that invokes open_url; the .catch swallows rejections,
    // so a link outside the scope does nothing on the page.
    app.add_page_script(std::string("(") + opener_links_script +
                        ")(function (url) { window.__OMBRELAN__.invoke(\"plugin:opener|open_url\", { url: url })"
                        ".catch(function () {}); });");
    app.services().add("opener", "open_url", [](ServiceCall call) {
      std::string url = call.reader().text("url");
      // The scope is checked on the main thread before any work is posted; the thrown CommandError
      // becomes the call's rejection in ServiceRegistry::route.
      if (!opener_url_allowed(url)) throw lib::CommandError(opener_url_refusal(url));
      // Launching may wait on the desktop (activation over the bus): keep it off the main thread.
      lib::post_blocking([url = std::move(url), reply = call.reply] {
        if (auto failure = open_url_with_default_handler(url)) reply.reject(*failure);
        else reply.resolve(nullptr);
      }, lib::Pool::files);
    });
    app.services().add("opener", "reveal_item_in_dir", [](ServiceCall call) {
      std::string path = call.reader().text("path");
      // reveal_item_in_dir is itself asynchronous on the main context, so it is not posted to a
      // pool; its callback answers the call.
      reveal_item_in_dir(path, [reply = call.reply](std::optional<std::string> failure) {
        if (failure) reply.reject(*failure);
        else reply.resolve(nullptr);
      });
    });
  }
};

class ProcessSlot final : public ShellService {
 public:
  std::string_view name() const override { return "process"; }
  void init(App& app) override {
    app.services().add("process", "exit", [&app](ServiceCall call) {
      auto reader = call.reader();
      std::int64_t code = 0;
      try {
        // A value that is not an integer is reported as an invalid "code" argument.
        code = lib::as_integer(reader.required("code"));
      } catch (const lib::DecodeError& error) {
        throw reader.invalid("code", error.what());
      }
      // Values outside int are refused with the text shown; e.g. 2147483648 is rejected.
      if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max()) {
        throw reader.invalid("code", "invalid value: integer `" + std::to_string(code) + "`, expected i32");
      }
      // Resolves before exiting, so the page receives the answer while the application still runs.
      call.reply.resolve(nullptr);
      app.exit(static_cast<int>(code));
    });
    // The application ends in order (the web view writes out the page's storage, the guard lets go of
    // its lock), then the program starts afresh in this process (see lib/run.cpp).
    app.services().add("process", "restart", [&app](ServiceCall call) {
      // The restart request is recorded before exit, so the orderly shutdown knows to start the
      // program again.
      request_restart();
      call.reply.resolve(nullptr);
      app.exit(0);
    });
  }
};

}  // namespace

// Each factory returns a new slot; the single-instance slot keeps the handler it receives.
std::unique_ptr<ShellService> single_instance_service(SecondInstanceHandler on_second_instance) {
  return std::make_unique<SingleInstanceSlot>(std::move(on_second_instance));
}
std::unique_ptr<ShellService> deep_link_service() { return std::make_unique<DeepLinkSlot>(); }
std::unique_ptr<ShellService> opener_service() { return std::make_unique<OpenerSlot>(); }
std::unique_ptr<ShellService> process_service() { return std::make_unique<ProcessSlot>(); }

}  // namespace ombrelan::shell
