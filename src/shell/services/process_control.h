#pragma once

// Replacing the running program with a fresh start of it (restart after an update).

#include <string>
#include <vector>

namespace ombrelan::shell {

// The program's executable file as it is on disk now. After an update replaced the file, the
// running image is a deleted file and this is the path of its replacement.
std::string current_executable_path();

// Starts `path` with `arguments` (argv[0] first) in place of this process. Descriptors this process
// opened are closed on the way. Returns only on failure, with its text.
std::string replace_process(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace ombrelan::shell
