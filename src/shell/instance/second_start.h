#pragma once

// Bringing the window forward for a later start that handed over to this instance.

#include <string>

typedef struct _GtkWindow GtkWindow;

namespace ombrelan::shell {

// Asks `window` (may be null: then nothing happens) to unminimise, to show itself and to take the
// focus: three requests, in this order, each made whatever became of the one before. The desktop's
// activation token of the later start, when there is one, goes with the focus request.
void bring_window_forward(GtkWindow* window, const std::string& activation_token);

// The activation token this start was given by the desktop, if any.
std::string activation_token_from_environment();

}  // namespace ombrelan::shell
