#pragma once
// Handing work to the main thread, which runs the GLib main loop and owns every window.

#include <functional>

namespace ombrelan::shell {

// Queues `work` for the main loop (also when called on the main thread), so work handed over runs in
// the order handed over. Any thread.
void run_on_main(std::function<void()> work);

}  // namespace ombrelan::shell
