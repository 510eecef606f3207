/*
 * Restarts the program by replacing the process image in place. current_executable_path reads the
 * /proc/self/exe link and strips " (deleted)", so after the file was swapped the path names the
 * replacement. replace_process builds argv and an environment without the engine variables, marks
 * descriptors close-on-exec and calls execve.
 */
#include "shell/services/process_control.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/quote.h"
#include "shell/window/rendering.h"

namespace ombrelan::shell {

std::string current_executable_path() {
  char buffer[4096];
  // One byte is held back; readlink writes no terminator, so the string is built from the returned
  // length `n`. An error gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::string replace_process(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // execve does not modify its strings; they belong to the caller and must outlive the call.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The new process chooses the engine's settings afresh, from the environment it was started with.
  const auto& ours = rendering().engine_variables;
  std::vector<char*> envp;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view entry(*variable);
    const std::string_view name = entry.substr(0, entry.find('='));
    // An entry is dropped when its name, the text before '=', is listed among the engine
    // variables.
    if (std::ranges::find(ours, name) == ours.end()) envp.push_back(*variable);
  }
  envp.push_back(nullptr);
  // Mark rather than close: should exec fail, the running program keeps working.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(path.c_str(), argv.data(), envp.data());
  // Reached only when execve returned; errno still holds its failure.
  return "Could not restart " + common::quote(path) + ": " + std::strerror(errno);
}

}  // namespace ombrelan::shell
