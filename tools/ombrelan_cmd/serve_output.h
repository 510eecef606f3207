#pragma once
// The answers of `ombrelan-cmd --serve`. Calls hand their answers to a queue that one thread writes
// out, so neither reading requests nor the calls wait on a reader of the answers who is slow or not
// reading yet. Each answer waits as text kept in the serving loop's answer room (lib/answer_room.h):
// in memory while the room has space, in its file beyond; written out, it gives its room back.
//
// An execute_http answer waits as the text its body was received into: a big answer (a 20 MiB body
// is 28 MB of Base64 text) is never copied into a line of its own. Other answers are written into
// their line's text as they come.

#include <nlohmann/json.hpp>

#include "lib/answer_room.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

namespace ombrelan::cmd {

class ServeOutput {
 public:
  ServeOutput(int fd, lib::AnswerRoom& room);
  ServeOutput(const ServeOutput&) = delete;
  ServeOutput& operator=(const ServeOutput&) = delete;
  ~ServeOutput() { finish(); }

  // Counts a call as started; its `answer` ends it.
  void start_call();

  // Any thread: {"id": <id>, "ok": true, "result": <value>} or {"id": <id>, "ok": false, "error": <value>}.
  // An answer that cannot be kept (the room's file cannot take it) is an error saying so.
  void answer(nlohmann::ordered_json id, bool ok, nlohmann::ordered_json value);
  // The same with the result's text kept in the room already.
  void answer_with(const nlohmann::ordered_json& id, lib::AnswerLine result);

  // {"id": <id>, "fault": "<text>"}: a line that is no request. Ends no call.
  void fault(nlohmann::ordered_json id, std::string_view text);

  // Waits for every call to end and every answer to be written.
  void finish();

 private:
  // The line of an answer or fault: its id, `key`, the text of `value`.
  lib::AnswerText line_text(const nlohmann::ordered_json& id, std::string_view key, const nlohmann::ordered_json& value);
  void push(lib::AnswerLine line, bool ends_call);
  void write_lines();

  const int fd_;
  lib::AnswerRoom& room_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<lib::AnswerLine> lines_;
  std::size_t running_ = 0;
  bool closing_ = false;
  std::thread writer_;  // last: it starts on the members above
};

}  // namespace ombrelan::cmd
