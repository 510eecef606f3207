#pragma once
// The room in memory that answers take while they are made and wait for their reader, where something
// bounds it: `ombrelan-cmd --serve`, whose reader may stop reading, owns one for as long as it serves and
// hands it to the calls it starts (lib::AppHandle::answer_room). The program's window has none.
//
// The rule: what answers hold (the text of the bodies calls are receiving, and the answers waiting
// for their reader) takes room before it is held, and whatever finds none waits until room is made;
// only the oldest receiving call, while no answer waits, may go on beyond the limit.
//
// Who waits, and what takes it up again:
//  - a call not yet started (the serving loop starts one only while the room is not full:
//    wait_for_room): room made;
//  - a call receiving a body (Share::take refused): its `resume`, called once room may have been made
//    or once it may have become the oldest receiving call.
// Room is made by answers written (answers_written) and by a share that holds less or ends without
// its answer (the body given up); a share's end also changes which call is the oldest. Every such
// event calls back every waiter; nothing else waits on the room. Reading requests never does.
//
// The waits end as long as the reader reads: answers waiting are written, and while none waits the
// oldest receiving call goes on to its end and its answer waits in turn. What is held stays within the
// limit but for that call's body (at most a whole body's text beyond it, while no answer waits).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace ombrelan::lib {

class AnswerRoom {
 public:
  explicit AnswerRoom(std::size_t limit);
  ~AnswerRoom();
  AnswerRoom(const AnswerRoom&) = delete;
  AnswerRoom& operator=(const AnswerRoom&) = delete;

  std::size_t limit() const { return limit_; }

  // What one call's answer body holds while it is received. Without a room (null), it takes what it
  // asks for at once. Used on the call's own thread; the room's side is safe from any thread.
  class Share {
   public:
    explicit Share(AnswerRoom* room) : room_(room) {}
    // Gives up what the share holds (the body was dropped), unless kept.
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes room for `bytes` more, when there is room or this is the oldest receiving call and no
    // answer waits; otherwise takes nothing, and `resume` is called once (from any thread) when room
    // may have been made, unless the share has ended first.
    bool take(std::size_t bytes, std::function<void()> resume);
    // What the share holds is now `bytes`, at most what it took (the text grew less than foreseen).
    void holds(std::size_t bytes);
    std::size_t held() const { return held_; }
    // Whether no other call is receiving a body (always, without a room).
    bool alone() const;
    // The body becomes the call's answer: what the share holds is held on until the answer waits
    // (answer_waits), which takes it over.
    void keep();

   private:
    void end();

    AnswerRoom* room_;
    std::size_t held_ = 0;
    std::uint64_t order_ = 0;  // 0 until it first asks for room
    bool ended_ = false;
  };

  // The writer of answers: an answer line of `bytes` waits to be written (it takes over what kept
  // shares hold, up to its size); `bytes` of answer lines have been written.
  void answer_waits(std::size_t bytes);
  void answers_written(std::size_t bytes);

  // Waits while the room is full: a new call starts only when there is room for something.
  void wait_for_room();

  // What is held now: bodies being received, kept bodies whose answer does not wait yet, answers
  // waiting.
  std::size_t held() const;
  // How many waiters are to be called back when room is made (for tests).
  std::size_t waiting_calls() const;

 private:
  struct State;
  const std::size_t limit_;
  std::unique_ptr<State> state_;
};

}  // namespace ombrelan::lib
