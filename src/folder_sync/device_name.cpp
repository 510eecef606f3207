/*
 * Finds the computer's name by trying, in order, COMPUTERNAME and HOSTNAME through the sources'
 * environment lookup, then the hostname file, then the hostname command's output. The first value
 * that is non-blank after trimming wins. Environment and file values that are not valid UTF-8 are
 * passed over, while command output is repaired with utf8_lossy. system_device_name_sources fills
 * only the environment lookup, with getenv. The file and command keep their defaults.
 */
#include "folder_sync/device_name.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "common/utf8.h"

// Passed to posix_spawnp so the command gets this process's environment.
extern char** environ;

namespace ombrelan::folder_sync {
namespace {

// More than any computer name; the rest of a runaway source is not kept.
constexpr std::size_t max_source_size = 65536;

std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot be npos here because a non-blank byte exists. For "  pc\n", first is 2
  // and last is 3, which gives "pc".
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::optional<std::string> from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // At most max_source_size bytes are read. gcount then shrinks the string to what was read, so a
  // 5-byte file gives a 5-byte string.
  std::string text(max_source_size, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!common::utf8_is_valid(text)) return std::nullopt;
  return text;
}

// Runs the command without arguments and gives its standard output when it exits with 0.
std::optional<std::string> from_command(const std::string& command) {
  int pipe_fds[2];
  // Both ends are close-on-exec, so the child keeps only the copy that adddup2 puts on descriptor
  // 1. The parent closes its write end after the spawn so that read sees end of file when the
  // child exits.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and error go to /dev/null, so the command cannot wait on input or write to this
  // process's error output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = command;
  // argv holds only the command name itself. posix_spawnp looks it up on PATH.
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // Reads are retried after EINTR. End of file or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read to the end so the command never blocks on a full pipe, keeping only the start.
    if (output.size() < max_source_size) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the child, retrying after EINTR. Any other waitpid failure gives no name.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // A command killed by a signal, or exiting with non-zero status, gives no name even if it
  // printed one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return common::utf8_lossy(output);
}

}  // namespace

DeviceNameSources system_device_name_sources() {
  DeviceNameSources sources;
  sources.environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return sources;
}

std::string device_name(const DeviceNameSources& sources) {
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    // A lookup that is not set counts as an unset variable.
    const std::optional<std::string> value = sources.environment ? sources.environment(variable) : std::nullopt;
    if (!value || !common::utf8_is_valid(*value)) continue;
    if (std::string name = trimmed(*value); !name.empty()) return name;
  }
  if (const auto text = from_file(sources.hostname_file)) {
    if (std::string name = trimmed(*text); !name.empty()) return name;
  }
  if (const auto text = from_command(sources.hostname_command)) {
    if (std::string name = trimmed(*text); !name.empty()) return name;
  }
  return "";
}

}  // namespace ombrelan::folder_sync
