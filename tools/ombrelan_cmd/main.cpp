// ombrelan-cmd <command> ['<json args>']
// ombrelan-cmd --serve
//
// Runs commands through the same dispatcher and handlers as the program, without a window.
//
// One command: on success prints the JSON result on standard output and exits 0; on rejection prints
// the rejection text on standard error and exits 1. Bad usage exits 2. The arguments default to {}.
//
// --serve: reads one request per line on standard input, as they come, {"id": <any JSON>, "command":
// "<name>", "args": <JSON, {} when left out>}, and runs every request as soon as it is read, so calls
// run side by side. Each answer is one line on standard output, in the order the calls end,
// carrying the request's id: {"id": ..., "ok": true, "result": ...} or {"id": ..., "ok": false,
// "error": <the rejection>}; a line that is no such request gets {"id": <its id, when it was read
// before the fault, or null>, "fault": "<text>"}, the text naming the fault ("the request is not valid
// JSON: invalid string: ill-formed UTF-8 byte at byte 30"). A request that gives its id, command or
// args more than once is refused ("the request got key args twice"), without an id when the id is the
// key given twice. At the end of the input it waits for the calls still running, then exits 0. The
// text of the bodies execute_http calls are receiving and of the answers waiting for their reader is
// kept in memory while it fits in 64 MiB, beyond that in a temporary file (lib/answer_room.h), so
// that no call ever waits for the reader. execute_http answers are written from the text their body
// was received into, without a copy.
//
// URLs a command opens (oauth2_authorize) go to the system's handler, or, when OMBRELAN_CMD_OPENER names
// a program, to that program as its one argument (tests use this to follow the authorization page).

#include "common/json.h"
#include "http_exec/trust_store.h"
#include "lib/answer_room.h"
#include "lib/dispatch.h"
#include "serve_output.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

class CmdApp : public ombrelan::lib::AppHandle {
 public:
  explicit CmdApp(ombrelan::http_exec::TrustStore& trust) : trust_(trust) {}
  ombrelan::http_exec::TrustStore* trust_store() override { return &trust_; }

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

  ombrelan::http_exec::TrustStore& trust_;
};

// The handle of one call of the serving loop: hands it the loop's answer room, and keeps the text a
// call answers with in place of its value (lib::AppHandle::answer_with).
class ServeCall final : public CmdApp {
 public:
  ServeCall(ombrelan::http_exec::TrustStore& trust, ombrelan::lib::AnswerRoom& room) : CmdApp(trust), room_(room) {}
  ombrelan::lib::AnswerRoom* answer_room() override { return &room_; }
  void answer_with(ombrelan::lib::AnswerLine result) override { result_ = std::move(result); }
  std::optional<ombrelan::lib::AnswerLine> take_result() { return std::exchange(result_, std::nullopt); }

 private:
  ombrelan::lib::AnswerRoom& room_;
  std::optional<ombrelan::lib::AnswerLine> result_;
};

using json = nlohmann::ordered_json;

// Ends the process once its output is written, without the exit handlers: threads of the runtime
// (and resolver threads of curl, which may still be loading name service modules) can be running,
// and unloading libraries under them crashes the process at its very end. The leak check of
// sanitized builds, which runs among those handlers, runs here first.
[[noreturn]] void finish(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

// Results are written without building one more string first (a result may hold a 20 MiB body as
// Base64); text that is not UTF-8 is written with replacement characters.
using ombrelan::common::write_json;

int run_one(const char* name, const char* args_text) {
  ombrelan::lib::CallArgs args = json::object();
  if (args_text != nullptr) {
    auto read = ombrelan::lib::call_args_from_text(args_text);
    if (!read) {
      std::cerr << "ombrelan-cmd: the arguments are not valid JSON\n";
      return 2;
    }
    args = std::move(*read);
  }

  ombrelan::http_exec::TrustStore trust;
  CmdApp app(trust);
  std::promise<std::pair<bool, json>> answer;
  auto answered = answer.get_future();
  ombrelan::lib::Call call{
      .name = name,
      .args = std::move(args),
      .reply = ombrelan::lib::Reply([&answer](bool ok, json value) { answer.set_value({ok, std::move(value)}); }),
      .app = &app,
  };
  if (!ombrelan::lib::dispatch_command(std::move(call))) {
    std::cerr << ombrelan::lib::unknown_command_text(name) << '\n';
    return 1;
  }

  auto [ok, value] = answered.get();
  if (ok) {
    write_json(std::cout, value);
    std::cout << '\n';
    return 0;
  }
  std::cerr << (value.is_string() ? value.get<std::string>() : value.dump()) << '\n';
  return 1;
}

// The room in memory of bodies being received and answers waiting for the reader of standard output;
// what does not fit goes into a temporary file (lib/answer_room.h).
constexpr std::size_t answer_room_size = std::size_t{64} << 20;

// The request lines of standard input, read by a thread of their own as they come, whatever becomes
// of the answers: a caller may write every request before it reads a single answer. The lines wait
// here, as read, until the serving loop takes them.
class RequestLines {
 public:
  RequestLines() : reader_([this] { read(); }) {}
  ~RequestLines() { reader_.join(); }
  RequestLines(const RequestLines&) = delete;
  RequestLines& operator=(const RequestLines&) = delete;

  // The next line, once read; nullopt at the end of the input.
  std::optional<std::string> next() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  void read() {
    for (std::string line; std::getline(std::cin, line);) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      arrived_.notify_one();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;  // last: it starts on the members above
};

// The request's id: null when it has none, or more than one.
json id_of(const json& request) {
  const json* id = nullptr;
  for (const auto& [key, value] : request.items()) {
    if (key != "id") continue;
    if (id != nullptr) return nullptr;
    id = &value;
  }
  return id == nullptr ? json() : *id;
}

// The first of the request's own keys that it holds more than once (it is read with every copy kept,
// as its arguments are), or nullptr.
const char* repeated_key(const json& request) {
  for (const char* key : {"id", "command", "args"}) {
    std::size_t copies = 0;
    for (const auto& [name, value] : request.items()) copies += name == key ? 1 : 0;
    if (copies > 1) return key;
  }
  return nullptr;
}

int serve() {
  // A reader that has gone away must not end the process while calls still run.
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit that the answer room's file reaches fails the calls whose answers it cannot
  // keep, as a full disk does, rather than end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::ios::sync_with_stdio(false);
  ombrelan::http_exec::TrustStore trust;
  ombrelan::lib::AnswerRoom room(answer_room_size);
  ombrelan::cmd::ServeOutput output(STDOUT_FILENO, room);
  RequestLines lines;
  while (const std::optional<std::string> read = lines.next()) {
    const std::string& line = *read;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The arguments lie one level down and get the whole depth that outside input may use.
    ombrelan::common::ParsedJson parsed = ombrelan::common::parse_json(line, ombrelan::common::max_json_depth + 1,
                                                                       ombrelan::common::RepeatedKeys::kept);
    json& request = parsed.value;
    if (parsed.outcome == ombrelan::common::ParsedJson::Outcome::invalid) {
      // The id is kept when it was read before the fault (also when the fault is text after a whole
      // request), so the caller knows which request failed.
      output.fault(id_of(parsed.read_before_fault), "the request is not valid JSON: " + parsed.cause);
      continue;
    }
    if (!request.is_object()) {
      output.fault(nullptr, "the request is not a JSON object");
      continue;
    }
    json id = id_of(request);
    if (const char* key = repeated_key(request)) {
      output.fault(id, std::string("the request got key ") + key + " twice");
      continue;
    }
    const bool too_deep = !parsed.ok();
    if (too_deep && parsed.too_deep_at.front() != "args") {
      output.fault(id, "the request is nested too deeply");
      continue;
    }
    auto command = request.find("command");
    if (command == request.end() || !command->is_string()) {
      output.fault(id, "the request names no command");
      continue;
    }
    auto args = request.find("args");
    const std::vector<std::optional<std::string>> below_args(parsed.too_deep_at.begin() + (too_deep ? 1 : 0),
                                                             parsed.too_deep_at.end());
    output.start_call();
    const auto call_app = std::make_shared<ServeCall>(trust, room);
    ombrelan::lib::Call call{
        .name = command->get<std::string>(),
        .args = too_deep                ? ombrelan::lib::call_args_of(nullptr, &below_args)
                : args != request.end() ? ombrelan::lib::CallArgs(std::move(*args))
                                        : ombrelan::lib::CallArgs(json::object()),
        .reply = ombrelan::lib::Reply([&output, id, call_app](bool ok, json value) {
          if (auto result = call_app->take_result(); ok && result) {
            output.answer_with(id, std::move(*result));
          } else {
            output.answer(id, ok, std::move(value));
          }
        }),
        .app = call_app.get(),
    };
    if (!ombrelan::lib::dispatch_command(std::move(call))) {
      call.reply.reject(ombrelan::lib::unknown_command_text(call.name));
    }
  }
  output.finish();
  return 0;
}

// The records the commands take, with their fields ("?": may be left out).
struct RecordFields {
  std::string_view name;
  std::string_view fields;
};
constexpr RecordFields record_fields[] = {
    {"HttpRequest",
     "{\"method\": text, \"url\": text, \"headers\"?: [HttpHeader], \"bodyBase64\"?: text, \"timeoutMs\"?: unsigned,\n"
     "\"disableRedirects\"?: bool, \"skipTlsVerification\"?: bool}"},
    {"HttpHeader", "{\"name\": text, \"value\": text}"},
    {"GrpcRequest",
     "{\"target\"?: text, \"serviceName\"?: text, \"methodName\"?: text, \"metadata\"?: [HttpHeader],\n"
     "\"bodyJson\"?: text, \"timeoutMs\"?: unsigned, \"plaintext\"?: bool, \"skipTlsVerification\"?: bool,\n"
     "\"useReflection\"?: bool, \"serviceDefinition\"?: text, \"tlsServerName\"?: text,\n"
     "\"emitDefaultValues\"?: bool, \"maxResponseMessageMb\"?: unsigned}"},
    {"ReflectionRequest",
     "{\"target\"?: text, \"timeoutMs\"?: unsigned, \"plaintext\"?: bool, \"skipTlsVerification\"?: bool,\n"
     "\"tlsServerName\"?: text}"},
    {"LocalModelChat",
     "{\"baseUrl\": text, \"model\": text, \"system\"?: text, \"prompt\": text, \"json\"?: bool}"},
};

void print_usage(std::ostream& out) {
  out << "usage: ombrelan-cmd <command> ['<json args>']   run one command, print its result\n"
         "       ombrelan-cmd --serve                     answer one JSON request per line\n"
         "       ombrelan-cmd --help\n"
         "\n"
         "--serve reads {\"id\": any, \"command\": name, \"args\": {...}} lines as they come and runs each at\n"
         "once; each answer is one line {\"id\", \"ok\", \"result\" or \"error\"}, in the order the calls end.\n"
         "The text of the bodies execute_http calls are receiving (the Base64 of their decoded bytes) and\n"
         "of the answers waiting for their reader is kept in memory up to 64 MiB, and beyond that in a\n"
         "temporary file (unlinked, readable by you alone, in $XDG_CACHE_HOME/com.kavro.desktop or\n"
         "$TMPDIR), handed to the reader in order: no call waits for the reader, every server is read at\n"
         "its own pace. Each call in flight needs up to 512 KiB for itself on top. A call whose answer the\n"
         "file cannot take (a full disk) fails, saying so.\n"
         "\n"
         "commands and their arguments (one JSON object; {} when left out):\n";
  for (const auto& command : ombrelan::lib::program_commands()) {
    out << "  " << command.name << std::string(25 - command.name.size(), ' ') << command.arguments << '\n';
  }
  out << "\nrecords (a timeoutMs of 0 is the default limit of 30 s):\n";
  for (const auto& record : record_fields) {
    out << "  " << record.name << std::string(25 - record.name.size(), ' ');
    for (const char c : record.fields) {
      out << c;
      if (c == '\n') out << std::string(28, ' ');
    }
    out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--serve") finish(serve());
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    print_usage(std::cout);
    finish(0);
  }
  if (argc < 2 || argc > 3) {
    print_usage(std::cerr);
    return 2;
  }
  finish(run_one(argv[1], argc == 3 ? argv[2] : nullptr));
}
