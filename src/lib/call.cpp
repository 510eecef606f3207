/*
 * Implements the one-shot reply, which copies of Reply share through one State, and the conversion
 * of parsed JSON into call arguments. The atomic answered flag lets the first resolve or reject
 * through and ignores the rest. If the last copy is destroyed without an answer, the State's
 * destructor rejects the call with unanswered_text.
 */
#include "lib/call.h"

#include "common/json.h"
#include "lib/answer_room.h"

namespace ombrelan::lib {

// By default the result line is dropped.
void AppHandle::answer_with(AnswerLine) {}

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // This runs when the last Reply copy releases the State.
    if (!answered.exchange(true) && sink) sink(false, nlohmann::ordered_json(unanswered_text));
  }

  void answer(bool ok, nlohmann::ordered_json value) {
    if (answered.exchange(true)) return;
    if (sink) sink(ok, std::move(value));
  }

  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void Reply::resolve(nlohmann::ordered_json value) const { state_->answer(true, std::move(value)); }

void Reply::reject(nlohmann::ordered_json value) const { state_->answer(false, std::move(value)); }

bool Reply::answered() const { return state_->answered.load(); }

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

CallArgs call_args_of(nlohmann::ordered_json value, const std::vector<std::optional<std::string>>* too_deep_at) {
  if (too_deep_at == nullptr) return value;
  // Only the first path element is kept. An empty path or a null first element gives an empty key,
  // meaning the arguments themselves were too deep.
  return TooDeepArgs{too_deep_at->empty() || !too_deep_at->front() ? std::string() : *too_deep_at->front()};
}

std::optional<CallArgs> call_args_from_text(std::string_view text) {
  common::ParsedJson parsed = common::parse_json(text, common::max_json_depth, common::RepeatedKeys::kept);
  // Text that is too deep still yields arguments, as TooDeepArgs, so the argument reader names the
  // key rather than the call reporting invalid JSON.
  if (parsed.outcome == common::ParsedJson::Outcome::invalid) return std::nullopt;
  const bool too_deep = parsed.outcome == common::ParsedJson::Outcome::too_deep;
  return call_args_of(std::move(parsed.value), too_deep ? &parsed.too_deep_at : nullptr);
}

}  // namespace ombrelan::lib
