#pragma once

namespace ombrelan {

// Starts the application and returns the process's exit code.
int run(int argc, char** argv);

}  // namespace ombrelan
