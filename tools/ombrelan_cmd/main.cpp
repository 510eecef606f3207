// ombrelan-cmd <command> ['<json args>']
//
// Runs one command through the same dispatcher and handlers as the program, without a window. On
// success prints the JSON result on standard output and exits 0; on rejection prints the rejection text
// on standard error and exits 1. Bad usage exits 2. The arguments default to {}.
//
// URLs a command opens (oauth2_authorize) go to the system's handler, or, when OMBRELAN_CMD_OPENER names
// a program, to that program as its one argument (tests use this to follow the authorization page).

#include "lib/dispatch.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <optional>
#include <string>

extern char** environ;

namespace {

class CmdApp final : public ombrelan::lib::AppHandle {
 public:
  std::optional<std::string> open_url(const std::string& url) override {
    if (const char* opener = std::getenv("OMBRELAN_CMD_OPENER"); opener != nullptr && *opener != '\0') {
      return run_opener(opener, url);
    }
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
  }

 private:
  static std::optional<std::string> run_opener(const char* opener, const std::string& url) {
    std::string program = opener;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (int rc = posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ); rc != 0) {
      return std::string("Could not start the opener: ") + std::strerror(rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("The opener failed");
    return std::nullopt;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: ombrelan-cmd <command> ['<json args>']\n";
    return 2;
  }
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  if (argc == 3) {
    args = nlohmann::ordered_json::parse(argv[2], nullptr, false);
    if (args.is_discarded()) {
      std::cerr << "ombrelan-cmd: the arguments are not valid JSON\n";
      return 2;
    }
  }

  static CmdApp app;
  std::promise<std::pair<bool, nlohmann::ordered_json>> answer;
  auto answered = answer.get_future();
  ombrelan::lib::Call call{
      .name = argv[1],
      .args = std::move(args),
      .reply = ombrelan::lib::Reply([&answer](bool ok, nlohmann::ordered_json value) {
        answer.set_value({ok, std::move(value)});
      }),
      .app = &app,
  };
  if (!ombrelan::lib::dispatch_command(std::move(call))) {
    std::cerr << ombrelan::lib::unknown_command_text(argv[1]) << '\n';
    return 1;
  }

  auto [ok, value] = answered.get();
  if (ok) {
    // Written straight to the stream: a large result (a 20 MiB body as Base64) is not copied into
    // one more string first.
    nlohmann::detail::serializer<nlohmann::ordered_json> writer(nlohmann::detail::output_adapter<char>(std::cout), ' ',
                                                        nlohmann::ordered_json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    std::cout << '\n';
    return 0;
  }
  std::cerr << (value.is_string() ? value.get<std::string>() : value.dump()) << '\n';
  return 1;
}
