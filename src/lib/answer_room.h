#pragma once
// Room in memory for answers, when something bounds it (`ombrelan-cmd --serve`, whose reader may stop
// reading): the answers waiting for their reader and the answer bodies calls are receiving share one
// limit. A call receiving a body takes room before it keeps more; when there is none, it waits (its
// transfer pauses, and the peer's data waits in the network) until answers have been written. The
// program's window sets no limit: there every share may always grow.
//
// What is held stays within the limit, beyond it only by what calls already allowed to grow add at
// once (one piece of a body each, or the doubling of a text whose length was not announced). So that
// every call gets on even when receiving calls alone fill the room, the call that began receiving first
// may go on beyond the limit while no answer waits to be written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace ombrelan::lib {

class AnswerRoom {
 public:
  AnswerRoom();
  ~AnswerRoom();
  AnswerRoom(const AnswerRoom&) = delete;
  AnswerRoom& operator=(const AnswerRoom&) = delete;

  // The room of this process, the one calls take from.
  static AnswerRoom& of_process();

  // Bounds the room (0: no bound, the default).
  void set_limit(std::size_t bytes);

  // What one call's answer body holds while it is received. Ended (destroyed) once the call has its
  // answer; what it held then counts until the next answer waits to be written, which takes it over.
  class Share {
   public:
    explicit Share(AnswerRoom& room = of_process()) : room_(room) {}
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes room for `bytes` more when there is room (or this call may go on beyond it); otherwise
    // returns false, and `resume` is called once (from any thread) when room may have been made.
    bool take(std::size_t bytes, std::function<void()> resume);
    // Sets what the share holds to `bytes` (after the body's text grew other than foreseen).
    void hold(std::size_t bytes);
    std::size_t held() const { return held_; }

   private:
    friend class AnswerRoom;
    AnswerRoom& room_;
    std::size_t held_ = 0;
    std::uint64_t order_ = 0;  // 0 until it first takes room
  };

  // The writer of answers: an answer of `bytes` waits to be written (it takes over what ended shares
  // held, up to its size); `bytes` of answers have been written.
  void answer_waits(std::size_t bytes);
  void answers_written(std::size_t bytes);

  // Waits while the room is full (reading requests pauses there).
  void wait_for_room();

  // What is held now: bodies received, ended shares not yet taken over, answers waiting.
  std::size_t held() const;

 private:
  struct State;
  State& state() const { return *state_; }
  std::unique_ptr<State> state_;
};

}  // namespace ombrelan::lib
