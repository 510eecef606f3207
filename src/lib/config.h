#pragma once
// The application's configuration, fixed when the program is built.

#include "shell/app_config.h"

namespace ombrelan::lib {

// The application context: configuration, package information, window icon and the embedded web UI
// (the permission set is fixed in shell/permissions.cpp).
using AppContext = shell::AppConfig;

namespace run {
// Builds the application context; the body of the configuration thread.
AppContext inner();
}  // namespace run

}  // namespace ombrelan::lib
