#pragma once

#include <chrono>

namespace ombrelan::shell {

// Waits, up to `limit`, for the web view's helper processes (network and web processes) to end, while
// serving the main loop. Once the web view and its context are released those processes write out the
// page's storage and end; they are killed when this process ends, so leaving before them can lose the
// page's last writes.
void wait_for_web_processes(std::chrono::milliseconds limit);

}  // namespace ombrelan::shell
