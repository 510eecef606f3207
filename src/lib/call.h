#pragma once
// One command call as the shell hands it over: the command's name, its arguments and a one-shot reply.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrelan::http_exec {
class TrustStore;
}

namespace ombrelan::lib {

// A raw byte body sent in place of a JSON value (no command accepts one).
using RawBytes = std::vector<std::uint8_t>;

// Arguments whose JSON text nested values deeper than the reader allows: every argument read fails,
// naming `key`, the argument under which the value lies (empty: the arguments themselves were too
// deep; the text then names the argument being read).
struct TooDeepArgs {
  std::string key;
};

// The arguments of a call: one JSON value (an object in every call the page makes) or a byte body.
// Read from text, its objects keep every member of a key given more than once
// (common::RepeatedKeys::kept), so that the argument reader can refuse the key.
using CallArgs = std::variant<nlohmann::ordered_json, RawBytes, TooDeepArgs>;

// The arguments in a call's JSON text, read with the nesting bound of outside input and repeated keys
// kept; nullopt when the text is not JSON.
std::optional<CallArgs> call_args_from_text(std::string_view text);
// The same for arguments already read as part of a larger text (read with repeated keys kept), where
// `too_deep_at` is the path below the arguments of the first value too deep (see common::ParsedJson), or
// nullopt when there was none.
CallArgs call_args_of(nlohmann::ordered_json value, const std::vector<std::optional<std::string>>* too_deep_at);

// The reply channel of one call: the first resolve or reject answers it, later ones are ignored. Usable
// from any thread; copies share the one answer. Whoever creates the reply gives the sink that carries
// the answer on (the window's sink hands it to the page on the main thread).
class Reply {
 public:
  using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;

  explicit Reply(Sink sink);

  void resolve(nlohmann::ordered_json value) const;
  void reject(nlohmann::ordered_json value) const;
  void reject(const std::string& text) const { reject(nlohmann::ordered_json(text)); }
  bool answered() const;

  // When every copy is gone without an answer, the call is rejected with this text so that the page's
  // promise never hangs (the runtime itself is never torn down, so tasks cut short by the end of the
  // process do not reach here).
  static constexpr const char* unanswered_text = "The command ended without a reply";

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class AnswerRoom;
class AnswerText;
using AnswerLine = std::vector<AnswerText>;

// What the running program offers command code beyond its arguments: `oauth2_authorize` reaches the
// opener through it, and `execute_http` the answer room and the trust store. A handle outlives every
// call it is handed to.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Opens the URL with the system's handler. Any thread. nullopt on success, else the failure's text.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
  // Where answers are kept while they are made and wait for their reader, where the program has one
  // (`ombrelan-cmd --serve`, lib/answer_room.h); null where answers are simply values.
  virtual AnswerRoom* answer_room() { return nullptr; }
  // With an answer room: the call's result as text kept there, written in place of the value the call
  // resolves with. Called on the call's thread before it resolves.
  virtual void answer_with(AnswerLine result);
  // The system's trust store, read once for the program's HTTPS calls (http_exec/trust_store.h); null
  // where each call reads it itself.
  virtual http_exec::TrustStore* trust_store() { return nullptr; }
};

struct Call {
  std::string name;
  CallArgs args;
  Reply reply;
  AppHandle* app = nullptr;  // never null once the call reaches a handler
};

// "Command <name> not found": the answer to a call whose name nothing handles.
std::string unknown_command_text(std::string_view name);

// A command's failure: `what()` is the one English text the call is rejected with.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ombrelan::lib
