#pragma once

namespace ombrelan {

// Assembles, builds and runs the application; never returns: the process ends with the event loop's
// exit code, with 0 after a second start handed over, or with 101 after a fatal start-up failure.
[[noreturn]] void run(int argc, char** argv);

}  // namespace ombrelan
