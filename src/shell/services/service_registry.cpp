/*
 * Keeps the handlers of "plugin:" commands in a map keyed by "service|command" and routes each
 * call to one. route runs its checks in a fixed order: permission, then handler lookup, then
 * argument depth. Only a call that passes all three reaches its handler, and any exception the
 * handler throws rejects the call.
 */
#include "shell/services/service_registry.h"

#include "shell/services/permissions.h"

#include <exception>
#include <stdexcept>

namespace ombrelan::shell {
namespace {

constexpr std::string_view service_prefix = "plugin:";

// Same key form for add, contains and route; e.g. ("app", "version") gives "app|version".
std::string key_of(std::string_view service, std::string_view command) {
  return std::string(service) + "|" + std::string(command);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_service_call_name(std::string_view name) {
  if (!name.starts_with(service_prefix)) return std::nullopt;
  std::string_view rest = name.substr(service_prefix.size());
  const auto bar = rest.find('|');
  // Refuses "plugin:x", "plugin:|x" and "plugin:x|". Only the first bar splits, so "plugin:a|b|c"
  // gives service "a" and command "b|c".
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

void ServiceRegistry::add(std::string_view service, std::string_view command, ServiceHandler handler) {
  // emplace never overwrites, so a second registration leaves the first handler in place and
  // throws.
  auto [it, added] = handlers_.emplace(key_of(service, command), std::move(handler));
  if (!added) throw std::logic_error("service command registered twice: " + it->first);
}

bool ServiceRegistry::contains(std::string_view service, std::string_view command) const {
  return handlers_.contains(key_of(service, command));
}

void ServiceRegistry::route(lib::Call call, std::shared_ptr<Page> page) const {
  const CallOrigin origin{.window_label = page->window_label(), .local_page = page->is_app_page()};
  // Checked before lookup, so a name missing from the permission table is refused as "not allowed
  // by ACL" even when a handler exists.
  if (auto refusal = check_permission(call.name, origin)) {
    call.reply.reject(*refusal);
    return;
  }
  auto parts = split_service_call_name(call.name);
  // A name that does not split leaves the iterator at end and is answered as not found.
  auto it = parts ? handlers_.find(key_of(parts->first, parts->second)) : handlers_.end();
  if (it == handlers_.end()) {
    call.reply.reject(lib::unknown_command_text(call.name));
    return;
  }
  if (auto refusal = lib::too_deep_refusal(call.name, call.args)) {
    call.reply.reject(*refusal);
    return;
  }
  // Copied before `call` is moved into the ServiceCall, so the catch below can still reject.
  lib::Reply reply = call.reply;
  try {
    it->second(ServiceCall{.name = std::move(call.name),
                           .service = std::move(parts->first),
                           .command = std::move(parts->second),
                           .args = std::move(call.args),
                           .reply = call.reply,
                           .page = std::move(page),
                           .app = call.app});
  } catch (const std::exception& error) {
    // The exception's text becomes the rejection, e.g. the text of a CommandError thrown for a
    // refused URL.
    reply.reject(std::string(error.what()));
  }
}

}  // namespace ombrelan::shell
