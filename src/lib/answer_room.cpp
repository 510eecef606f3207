#include "lib/answer_room.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace ombrelan::lib {

struct AnswerRoom::State {
  mutable std::mutex mutex;
  std::condition_variable room_made;
  std::size_t limit = 0;
  std::size_t receiving = 0;  // held by live shares
  std::size_t ended = 0;      // held by ended shares, not yet taken over by a waiting answer
  std::size_t waiting = 0;    // answers waiting to be written
  std::uint64_t next_order = 1;
  std::set<std::uint64_t> taking;  // orders of the live shares that have taken room
  std::vector<std::function<void()>> paused;

  std::size_t used() const { return receiving + ended + waiting; }
  bool full() const { return limit != 0 && used() >= limit; }

  // The callbacks of the paused shares, to be called outside the lock.
  std::vector<std::function<void()>> wake() {
    room_made.notify_all();
    return std::exchange(paused, {});
  }
};

namespace {
void call_all(std::vector<std::function<void()>> callbacks) {
  for (auto& callback : callbacks) callback();
}
}  // namespace

AnswerRoom& AnswerRoom::of_process() {
  static AnswerRoom* const room = new AnswerRoom();
  return *room;
}

AnswerRoom::AnswerRoom() : state_(std::make_unique<State>()) {}
AnswerRoom::~AnswerRoom() = default;

void AnswerRoom::set_limit(std::size_t bytes) {
  State& s = state();
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(s.mutex);
    s.limit = bytes;
    woken = s.wake();
  }
  call_all(std::move(woken));
}

bool AnswerRoom::Share::take(std::size_t bytes, std::function<void()> resume) {
  State& s = room_.state();
  std::lock_guard lock(s.mutex);
  if (order_ == 0) {
    order_ = s.next_order++;
    s.taking.insert(order_);
  }
  const bool first = s.taking.empty() || *s.taking.begin() == order_;
  if (s.limit != 0 && s.used() + bytes > s.limit && !(first && s.waiting == 0 && s.ended == 0)) {
    s.paused.push_back(std::move(resume));
    return false;
  }
  held_ += bytes;
  s.receiving += bytes;
  return true;
}

void AnswerRoom::Share::hold(std::size_t bytes) {
  State& s = room_.state();
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(s.mutex);
    s.receiving = s.receiving - held_ + bytes;
    const bool less = bytes < held_;
    held_ = bytes;
    if (less) woken = s.wake();
  }
  call_all(std::move(woken));
}

AnswerRoom::Share::~Share() {
  if (order_ == 0 && held_ == 0) return;
  State& s = room_.state();
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(s.mutex);
    s.receiving -= held_;
    if (s.limit != 0) s.ended += held_;  // without a bound no answer takes it over
    s.taking.erase(order_);
    woken = s.wake();  // another share may be the first now
  }
  call_all(std::move(woken));
}

void AnswerRoom::answer_waits(std::size_t bytes) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.ended -= std::min(s.ended, bytes);
  s.waiting += bytes;
}

void AnswerRoom::answers_written(std::size_t bytes) {
  State& s = state();
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(s.mutex);
    s.waiting -= std::min(s.waiting, bytes);
    if (s.waiting == 0) s.ended = 0;  // shares whose calls were answered without a line of their own
    woken = s.wake();
  }
  call_all(std::move(woken));
}

void AnswerRoom::wait_for_room() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.room_made.wait(lock, [&] { return !s.full(); });
}

std::size_t AnswerRoom::held() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.used();
}

}  // namespace ombrelan::lib
