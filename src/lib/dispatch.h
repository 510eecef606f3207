#pragma once
// The command dispatcher: the shell hands it every call whose name does not begin with "plugin:".

#include "lib/call.h"
#include "lib/commands.h"

#include <span>

namespace ombrelan::lib {

// True when `call.name` is one of the commands (compared byte for byte, whole name): the call is
// then taken (moved from) and answered, a command that runs inline (`folder_sync_device_name`) before
// this returns, every other command by a task on the runtime, which this never waits for. False for any other name: the call is
// left untouched for the shell to reject with `unknown_command_text`. Runs on the event-loop thread.
bool dispatch_command(Call&& call);
// The same over another table of commands (tests run their own handlers under the program's names).
bool dispatch_command(Call&& call, std::span<const Command> commands);

}  // namespace ombrelan::lib
