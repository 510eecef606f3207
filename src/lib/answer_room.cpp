#include "lib/answer_room.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace ombrelan::lib {

struct AnswerRoom::State {
  mutable std::mutex mutex;
  std::condition_variable room_made;
  std::size_t calls = 0;      // taken by calls in flight for themselves
  std::size_t receiving = 0;  // held by shares whose body is being received
  std::size_t kept = 0;       // held by kept shares whose answer does not wait yet
  std::size_t waiting = 0;    // answer lines waiting to be written
  std::size_t starting = 0;   // calls waiting to start
  std::uint64_t next_order = 1;
  std::set<std::uint64_t> receivers;                       // orders of the shares receiving
  std::map<std::uint64_t, std::function<void()>> waiters;  // by the order of the share that waits

  std::size_t used() const { return calls + receiving + kept + waiting; }
  // Whether any waiter could go on now: a share that asks for room needs some to be free, unless it
  // is the oldest and no answer waits; a call to start needs some free.
  bool could_go_on(std::size_t limit) const { return used() < limit || (waiting == 0 && kept == 0); }

  // Room may have been made, or the oldest receiving call may have changed: every waiter is called
  // back (outside the lock, by the caller) and the serving loop's wait looks again.
  std::vector<std::function<void()>> wake() {
    room_made.notify_all();
    std::vector<std::function<void()>> callbacks;
    callbacks.reserve(waiters.size());
    for (auto& [order, callback] : waiters) callbacks.push_back(std::move(callback));
    waiters.clear();
    return callbacks;
  }
};

namespace {
void call_all(std::vector<std::function<void()>> callbacks) {
  for (auto& callback : callbacks) callback();
}
}  // namespace

AnswerRoom::AnswerRoom(std::size_t limit, std::size_t per_call)
    : limit_(limit), per_call_(per_call), state_(std::make_unique<State>()) {}
AnswerRoom::~AnswerRoom() = default;

void AnswerRoom::start_call() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  ++s.starting;
  s.room_made.wait(lock, [&] { return s.used() + per_call_ <= limit_ || s.used() == 0; });
  --s.starting;
  s.calls += per_call_;
}

bool AnswerRoom::Share::take(std::size_t bytes, const std::function<void()>& resume) {
  if (room_ == nullptr || ended_) {
    held_ += bytes;
    return true;
  }
  State& s = *room_->state_;
  std::lock_guard lock(s.mutex);
  begin_receiving(s);
  const bool fits = s.used() + bytes <= room_->limit_;
  const bool oldest_alone = *s.receivers.begin() == order_ && s.waiting == 0 && s.kept == 0;
  if (!fits && !oldest_alone) {
    s.waiters[order_] = resume;
    return false;
  }
  held_ += bytes;
  s.receiving += bytes;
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
    s.waiters.erase(order_);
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
    s.waiters.erase(order_);
    if ((held_ > 0 || was_oldest) && s.could_go_on(room_->limit_)) woken = s.wake();
  }
  ended_ = true;
  call_all(std::move(woken));
}

AnswerRoom::Share::~Share() {
  if (room_ != nullptr && !ended_ && order_ != 0) end();
}

void AnswerRoom::answer_waits(std::size_t bytes, bool ends_call) {
  State& s = *state_;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(s.mutex);
    const std::size_t before = s.used();
    if (ends_call) s.calls -= std::min(s.calls, per_call_);
    s.kept -= std::min(s.kept, bytes);
    s.waiting += bytes;
    if (s.used() < before && s.could_go_on(limit_)) woken = s.wake();
  }
  call_all(std::move(woken));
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
  return s.waiters.size() + s.starting;
}

}  // namespace ombrelan::lib
