#include "lib/call.h"

namespace ombrelan::lib {

struct Reply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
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

}  // namespace ombrelan::lib
