#pragma once
// The room in memory that calls and their answers take in `ombrelan-cmd --serve`, whose reader may stop
// reading: the serving loop owns one for as long as it serves, and hands it to the calls it starts
// (lib::AppHandle::answer_room). The program's window has none.
//
// The rule: whatever holds an answer's text (a body being received; an answer waiting for its reader)
// takes room before it holds it, and what finds none waits, behind whatever began waiting before it,
// until room is made; only the oldest call receiving a body may go on beyond the limit, and past the
// line, while no answer waits. What each call in flight needs for itself (its connection and buffers)
// is not counted here: calls start as they are read.
//
// Who waits, and what takes it up again: a call receiving a body (Share::take refused), by its
// `resume`, called once room may have been made, or once it may have become the oldest receiving call
// with no answer waiting. Room is made by an answer written (answers_written), and by a share that
// holds less or ends without an answer (the body given up); a share's end also changes which call is
// the oldest. Each such event, when someone could go on, calls every waiter back; the first in line
// that takes room wakes the others in turn, and so does the first in line that ends. Nothing else
// waits on the room: neither reading requests nor starting calls does.
//
// The line keeps each waiting transfer going on piece by piece, in turn, rather than one passed for
// ever by others while its server waits for it to read.
//
// The waits end as long as the reader reads: answers waiting are written, and while none waits the
// oldest receiving call goes on to its end and its answer waits in turn. What is held stays within the
// limit but for that call's body (at most one whole body's text beyond it, while no answer waits).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace ombrelan::lib {

class AnswerRoom {
  struct State;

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

    // Takes room for `bytes` more, when there is room and nobody waits before it, or when this is the
    // oldest receiving call and no answer waits; otherwise takes nothing, keeps (or takes) its place
    // in the line, and `resume` is called once (from any thread) when room may have been made, unless
    // the share has ended first.
    bool take(std::size_t bytes, const std::function<void()>& resume);
    // What the share holds is now `bytes`, at most what it took (the text grew less than foreseen).
    void holds(std::size_t bytes);
    std::size_t held() const { return held_; }
    // Whether no other call is receiving a body (always, without a room). This call counts as
    // receiving one from then on.
    bool alone();
    // The body becomes the call's answer: what the share holds is held on until the answer waits
    // (answer_waits), which takes it over.
    void keep();

   private:
    void begin_receiving(State& s);
    void end();

    AnswerRoom* room_;
    std::size_t held_ = 0;
    std::uint64_t order_ = 0;   // 0 until it first asks for room
    std::uint64_t ticket_ = 0;  // its place in the line of waiters, while it waits
    bool ended_ = false;
  };

  // The writer of answers: an answer line of `bytes` waits to be written; it takes over what kept
  // shares hold (up to its size).
  void answer_waits(std::size_t bytes);
  // `bytes` of answer lines have been written.
  void answers_written(std::size_t bytes);

  // What is held now: bodies being received, kept bodies whose answer does not wait yet, answers
  // waiting.
  std::size_t held() const;
  // How many calls wait for room to receive more of a body, not called back yet (for tests).
  std::size_t waiting_calls() const;

 private:
  const std::size_t limit_;
  std::unique_ptr<State> state_;
};

}  // namespace ombrelan::lib
