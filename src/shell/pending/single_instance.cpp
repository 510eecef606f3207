// Stand-in until the service's own file defines this slot (see shell/service_slots.h).
#include "shell/service_slots.h"

namespace ombrelan::shell {

std::unique_ptr<ShellService> single_instance_service(SecondInstanceHandler /*on_second_instance*/) {
  return std::make_unique<PendingService>("single-instance");
}

}  // namespace ombrelan::shell
