#include "lib/answer_room.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace ombrelan::lib {

struct AnswerRoom::State {
  mutable std::mutex mutex;
  std::size_t receiving = 0;  // held by shares whose body is being received
  std::size_t kept = 0;       // held by kept shares whose answer does not wait yet
  std::size_t waiting = 0;    // answer lines waiting to be written
  std::uint64_t next_order = 1;
  std::set<std::uint64_t> receivers;  // orders of the shares receiving
  std::uint64_t next_ticket = 1;
  // The shares that wait for room, by the ticket each took as it began waiting.
  std::set<std::uint64_t> line;
  // The callbacks of the shares in the line that have not been called back since they last asked.
  std::map<std::uint64_t, std::function<void()>> callbacks;

  std::size_t used() const { return receiving + kept + waiting; }
  // Whether any waiter could go on now: a share that asks for room needs some to be free, unless it
  // is the oldest and no answer waits.
  bool could_go_on(std::size_t limit) const { return used() < limit || (waiting == 0 && kept == 0); }

  // Whether the waiter with `ticket` is first in the line (or nobody waits).
  bool first(std::uint64_t ticket) const { return line.empty() || *line.begin() == ticket; }

  // Room may have been made, or the oldest receiving call may have changed: every waiter is called
  // back (outside the lock, by the caller). The line keeps its order: a waiter called back that finds
  // no room yet keeps its place.
  std::vector<std::function<void()>> wake() {
    std::vector<std::function<void()>> woken;
    woken.reserve(callbacks.size());
    for (auto& [ticket, callback] : callbacks) woken.push_back(std::move(callback));
    callbacks.clear();
    return woken;
  }

  // `ticket` leaves the line (0: it was not in it); the next in line is woken when it may go on.
  std::vector<std::function<void()>> leave_line(std::uint64_t ticket, std::size_t limit) {
    if (ticket == 0) return {};
    const bool was_first = first(ticket);
    line.erase(ticket);
    callbacks.erase(ticket);
    if (was_first && !line.empty() && could_go_on(limit)) return wake();
    return {};
  }
};

namespace {
void call_all(std::vector<std::function<void()>> callbacks) {
  for (auto& callback : callbacks) callback();
}
}  // namespace

AnswerRoom::AnswerRoom(std::size_t limit) : limit_(limit), state_(std::make_unique<State>()) {}
AnswerRoom::~AnswerRoom() = default;

bool AnswerRoom::Share::take(std::size_t bytes, const std::function<void()>& resume) {
  if (room_ == nullptr || ended_) {
    held_ += bytes;
    return true;
  }
  State& s = *room_->state_;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(s.mutex);
    begin_receiving(s);
    const bool fits = s.used() + bytes <= room_->limit_;
    const bool oldest_alone = *s.receivers.begin() == order_ && s.waiting == 0 && s.kept == 0;
    if (!oldest_alone && !(fits && s.first(ticket_))) {
      if (ticket_ == 0) {
        ticket_ = s.next_ticket++;
        s.line.insert(ticket_);
      }
      s.callbacks[ticket_] = resume;
      return false;
    }
    held_ += bytes;
    s.receiving += bytes;
    woken = s.leave_line(std::exchange(ticket_, 0), room_->limit_);
  }
  call_all(std::move(woken));
  return true;
}

void AnswerRoom::Share::begin_receiving(State& s) {
  if (order_ != 0) return;
  order_ = s.next_order++;
  s.receivers.insert(order_);
}

void AnswerRoom::Share::holds(std::size_t bytes) {
  if (room_ == nullptr || ended_) {
    held_ = bytes;
    return;
  }
  State& s = *room_->state_;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(s.mutex);
    s.receiving = s.receiving - held_ + bytes;
    if (bytes < held_ && s.could_go_on(room_->limit_)) woken = s.wake();
    held_ = bytes;
  }
  call_all(std::move(woken));
}

bool AnswerRoom::Share::alone() {
  if (room_ == nullptr || ended_) return true;
  State& s = *room_->state_;
  std::lock_guard lock(s.mutex);
  begin_receiving(s);
  return s.receivers.size() == 1;
}

void AnswerRoom::Share::keep() {
  if (room_ == nullptr || ended_) return;
  State& s = *room_->state_;
  {
    std::lock_guard lock(s.mutex);
    s.receiving -= held_;
    s.kept += held_;
    s.receivers.erase(order_);
    s.line.erase(ticket_);  // (a share that has received its whole body waits for nothing)
    s.callbacks.erase(ticket_);
    ticket_ = 0;
  }
  // Nobody gains by it: what it held is still held, and while it is, no call may go beyond the limit.
  ended_ = true;
}

void AnswerRoom::Share::end() {
  State& s = *room_->state_;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(s.mutex);
    s.receiving -= held_;
    const bool was_oldest = !s.receivers.empty() && *s.receivers.begin() == order_;
    s.receivers.erase(order_);
    const bool was_first = ticket_ != 0 && s.first(ticket_);
    s.line.erase(ticket_);
    s.callbacks.erase(ticket_);
    ticket_ = 0;
    if ((held_ > 0 || was_oldest || was_first) && s.could_go_on(room_->limit_)) woken = s.wake();
  }
  ended_ = true;
  call_all(std::move(woken));
}

AnswerRoom::Share::~Share() {
  if (room_ != nullptr && !ended_ && order_ != 0) end();
}

void AnswerRoom::answer_waits(std::size_t bytes) {
  // Makes no room: what it takes over from kept shares it holds on, until it is written.
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.kept -= std::min(s.kept, bytes);
  s.waiting += bytes;
}

void AnswerRoom::answers_written(std::size_t bytes) {
  State& s = *state_;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(s.mutex);
    s.waiting -= std::min(s.waiting, bytes);
    // A kept body whose answer line came out smaller than it (an answer that failed to be made) is
    // held on no longer once every answer has been written.
    if (s.waiting == 0) s.kept = 0;
    if (s.could_go_on(limit_)) woken = s.wake();
  }
  call_all(std::move(woken));
}

std::size_t AnswerRoom::held() const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.used();
}

std::size_t AnswerRoom::waiting_calls() const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.callbacks.size();
}

}  // namespace ombrelan::lib
