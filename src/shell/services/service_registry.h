#pragma once
// Where calls of the shell's own services go: "plugin:<service>|<command>". Each service registers a
// handler per command; a call reaches its handler only when the permission set allows it for the
// calling page (shell/permissions.h).

#include "lib/call.h"
#include "lib/command_args.h"
#include "shell/window/page.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ombrelan::shell {

// One call of a service command, owned by its handler.
struct ServiceCall {
  std::string name;     // "plugin:app|version"
  std::string service;  // "app"
  std::string command;  // "version"
  lib::CallArgs args;
  lib::Reply reply;                   // answer exactly once, from any thread
  std::shared_ptr<Page> page;         // the calling page
  lib::AppHandle* app = nullptr;

  // The call's arguments with the frame's reader and texts.
  lib::CommandArgs reader() const { return lib::CommandArgs(name, args); }
};

// Runs on the main thread and must not block it: slow work goes to the runtime (lib/runtime.h).
// It may reply later from any thread. A CommandError (or any exception) thrown before replying
// rejects the call with its text.
using ServiceHandler = std::function<void(ServiceCall call)>;

// The service and command of "plugin:<service>|<command>", or nullopt for any other name.
std::optional<std::pair<std::string, std::string>> split_service_call_name(std::string_view name);

class ServiceRegistry {
 public:
  // Registers the handler of "plugin:<service>|<command>". Registering a command twice is a
  // programming error (std::logic_error).
  void add(std::string_view service, std::string_view command, ServiceHandler handler);

  bool contains(std::string_view service, std::string_view command) const;

  // Answers one "plugin:" call: "Command <name> not allowed by ACL" when the permission set refuses
  // it for `page`, "Command <name> not found" when no service handles it, the text of
  // lib::too_deep_refusal when its arguments are nested too deep, else hands it to the handler.
  void route(lib::Call call, std::shared_ptr<Page> page) const;

 private:
  std::map<std::string, ServiceHandler, std::less<>> handlers_;  // by "service|command"
};

}  // namespace ombrelan::shell
