#pragma once
// The self-updater's commands for the page: "plugin:updater|check", "|download", "|install" and
// "|download_and_install" (wire form: see updater_service.h and updater.h's event_json).

#include <memory>

#include "shell/services/service_registry.h"
#include "shell/updater/updater_service.h"

namespace ombrelan::shell {

void register_updater_commands(ServiceRegistry& registry, std::shared_ptr<UpdaterService> service);

}  // namespace ombrelan::shell
