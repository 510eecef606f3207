/*
 * Finds this process's WebKit helper children by scanning /proc, then polls them until they have
 * all ended or the time limit passes, dispatching pending main-loop events between polls. The list
 * is taken once, at the start, so helpers started later are not waited for.
 */
#include "shell/window/web_processes.h"

#include <glib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ombrelan::shell {
namespace {

// Our child processes whose command name begins "WebKit".
std::vector<pid_t> web_process_children() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries under /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "<pid> (<comm>) <state> <ppid> …"; the command name may itself hold ") ".
    const auto open = line.find('(');
    // The last ')' ends the command name: "12 (a) b) S 7" gives comm "a) b", state S and parent 7.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self && comm.starts_with("WebKit")) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

bool has_ended(pid_t pid) {
  int status = 0;
  const pid_t result = waitpid(pid, &status, WNOHANG);
  // Reaped now, or no longer our child (ECHILD): both count as ended; WNOHANG keeps each poll from
  // blocking.
  return result == pid || (result < 0 && errno == ECHILD);
}

}  // namespace

void wait_for_web_processes(std::chrono::milliseconds limit) {
  std::vector<pid_t> children = web_process_children();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!children.empty() && std::chrono::steady_clock::now() < deadline) {
    // Dispatches every pending event without blocking, so the main loop keeps being served while
    // waiting.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::erase_if(children, has_ended);
    // Polls every 10 ms until the deadline.
    if (!children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ombrelan::shell
