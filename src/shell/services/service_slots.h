#pragma once
// The shell's services, as the program registers them (lib/run.cpp). Each slot is defined in the
// file of its service (core_services.cpp, registered_services.cpp, updater_commands.cpp).

#include "shell/app.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ombrelan::shell {

// The program's handler of a second start: the start's arguments (program path first) and working
// directory. Main thread.
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> arguments, std::string working_directory)>;

// The shell's core services (app, event, window, webview, path), initialised before the others.
std::vector<std::unique_ptr<ShellService>> core_services();

// The five registered services, in the order they are registered.
std::unique_ptr<ShellService> single_instance_service(SecondInstanceHandler on_second_instance);
std::unique_ptr<ShellService> deep_link_service();
std::unique_ptr<ShellService> opener_service();
std::unique_ptr<ShellService> updater_service();
std::unique_ptr<ShellService> process_service();

// A service that does nothing, standing in for one not yet built.
class PendingService final : public ShellService {
 public:
  explicit PendingService(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  void init(App&) override {}

 private:
  std::string_view name_;
};

}  // namespace ombrelan::shell
