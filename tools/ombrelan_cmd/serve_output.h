#pragma once
// The answers of `ombrelan-cmd --serve`. Calls hand their answers to a queue that one thread writes
// out, so neither reading requests nor the calls wait on a reader of the answers who is slow or not
// reading yet. Each answer waiting takes its size in the serving loop's answer room
// (lib/answer_room.h), and gives it back once written, which is what makes room there.
//
// An answer waits as the value the call gave, and its line is written straight from it, piece by
// piece: a big answer (a 20 MiB body is 28 MB of Base64 text) is never copied into a line of its own.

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
  void answer(nlohmann::ordered_json id, bool ok, nlohmann::ordered_json value);

  // {"id": <id>, "fault": "<text>"}: a line that is no request. Ends no call.
  void fault(nlohmann::ordered_json id, std::string_view text);

  // Waits for every call to end and every answer to be written.
  void finish();

 private:
  struct Line {
    nlohmann::ordered_json id;
    std::string_view key;  // what follows the id, up to the value
    nlohmann::ordered_json value;
    std::size_t size;
  };

  void push(Line line, bool ends_call);
  void write_lines();

  const int fd_;
  lib::AnswerRoom& room_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Line> lines_;
  std::size_t running_ = 0;
  bool closing_ = false;
  std::thread writer_;  // last: it starts on the members above
};

}  // namespace ombrelan::cmd
