// Stand-in until the service's own file defines this slot (see shell/service_slots.h).
#include "shell/service_slots.h"

namespace ombrelan::shell {

std::vector<std::unique_ptr<ShellService>> core_services() { return {}; }

}  // namespace ombrelan::shell
