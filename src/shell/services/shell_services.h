#pragma once

// State the shell's services share within the process. Main thread only.

#include <string>
#include <string_view>

#include "shell/services/deep_link.h"
#include "shell/services/event_hub.h"

namespace ombrelan::shell {

// The event service's listeners; the deep-link service announces new links through it.
EventHub& event_hub();

// The link the program was started with and the links later starts hand over.
DeepLinkService& deep_links();

// Announces a link handed over by a later start to the page's listeners.
void announce_deep_link(const std::string& link);

// Set by the process service's restart: once the application has ended and written out its state,
// the program starts itself afresh instead of exiting.
bool restart_requested();
void request_restart();

// The desktop's activation token of the hand-over being handled, "" when none.
const std::string& hand_over_activation_token();
void set_hand_over_activation_token(std::string token);

// "Command <name> is not supported on this system".
std::string unsupported_command_text(std::string_view name);

}  // namespace ombrelan::shell
