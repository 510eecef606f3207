// Stand-in until the service's own file defines this slot (see shell/service_slots.h).
#include "shell/service_slots.h"

namespace ombrelan::shell {

std::unique_ptr<ShellService> deep_link_service() { return std::make_unique<PendingService>("deep-link"); }

}  // namespace ombrelan::shell
