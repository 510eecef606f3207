#pragma once
// This computer's name as the sync of a linked folder records it.

#include <functional>
#include <optional>
#include <string>

namespace ombrelan::folder_sync {

// Where the name is looked for, in order; the default is the process environment, "/etc/hostname" and
// the `hostname` program.
struct DeviceNameSources {
  std::function<std::optional<std::string>(const char* name)> environment;
  std::string hostname_file = "/etc/hostname";
  std::string hostname_command = "hostname";
};

DeviceNameSources system_device_name_sources();

// The first non-blank of COMPUTERNAME, HOSTNAME, the hostname file and the output of the hostname
// command (when it exits with 0), trimmed; "" when none gives a name.
std::string device_name(const DeviceNameSources& sources);

}  // namespace ombrelan::folder_sync
