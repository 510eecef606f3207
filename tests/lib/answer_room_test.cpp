// The room that calls receiving bodies and answers waiting for their reader share: who may take room,
// who waits, in which order, and that every event that makes room takes the waiters up again.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "lib/answer_room.h"

namespace ombrelan::lib {
namespace {

using Share = AnswerRoom::Share;

// A share's resume callback that counts its calls.
struct Resumed {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::function<void()> callback() {
    return [count = count] { ++*count; };
  }
  int times() const { return *count; }
};

constexpr std::size_t limit = 100;

TEST(AnswerRoom, WhoTakesRoomAndWhoWaits) {
  struct Case {
    const char* what;
    std::size_t older_takes;  // what an older share has taken for its body (0: there is none)
    enum { receiving, given_up, kept } older = receiving;
    std::size_t waiting = 0;  // answers waiting to be written
    std::size_t takes = 0;    // what the share asks for
    bool granted = false;
  };
  const Case cases[] = {
      {"room left", 20, Case::receiving, 30, 49, true},
      {"exactly full", 20, Case::receiving, 30, 50, true},
      {"one byte too many", 20, Case::receiving, 30, 51, false},
      {"the oldest, nothing waiting: beyond the limit", 0, Case::receiving, 0, 500, true},
      {"the oldest, an answer waiting: waits", 0, Case::receiving, 100, 1, false},
      {"a younger one, the room full of the older one's body: waits", 100, Case::receiving, 0, 1, false},
      {"the older one given up: room made, and it is the oldest", 100, Case::given_up, 0, 500, true},
      {"the older one kept, its answer not waiting yet: it still counts", 100, Case::kept, 0, 1, false},
      {"the older one kept, its answer waiting: taken over, still counts", 100, Case::kept, 100, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerRoom room(limit);
    auto older = std::make_unique<Share>(&room);
    if (c.older_takes > 0) {
      ASSERT_TRUE(older->take(c.older_takes, [] {}));
    }
    if (c.older == Case::given_up) older.reset();
    if (c.older == Case::kept) older->keep();
    if (c.waiting > 0) room.answer_waits(c.waiting);
    Share share(&room);
    Resumed resumed;
    EXPECT_EQ(share.take(c.takes, resumed.callback()), c.granted);
    EXPECT_EQ(room.waiting_calls(), c.granted ? 0u : 1u);
    EXPECT_EQ(resumed.times(), 0);
  }
}

TEST(AnswerRoom, WithoutARoomEverythingIsTakenAtOnce) {
  Share share(nullptr);
  EXPECT_TRUE(share.take(std::size_t{1} << 40, [] {}));
  EXPECT_TRUE(share.alone());
  share.holds(5);
  EXPECT_EQ(share.held(), 5u);
}

TEST(AnswerRoom, EveryEventThatMakesRoomTakesTheWaitersUpAgain) {
  // A younger share waits for room (the room full: an older share's body, an answer waiting); each event that may let it go on calls it back, and it then gets what it asks for
  // when there is room for it. Events that make no room call nobody.
  struct Case {
    const char* what;
    std::function<void(AnswerRoom&, std::unique_ptr<Share>& older)> event;
    bool resumed;
    bool granted_after;
  };
  const Case cases[] = {
      {"every answer written", [](AnswerRoom& room, auto&) { room.answers_written(30); }, true, true},
      {"some answers written, room for it", [](AnswerRoom& room, auto&) { room.answers_written(25); }, true, true},
      {"some answers written, too little room for it",
       [](AnswerRoom& room, auto&) { room.answers_written(20); }, true, false},
      {"the older share holds less", [](AnswerRoom&, auto& older) { older->holds(45); }, true, true},
      {"the older share given up", [](AnswerRoom&, auto& older) { older.reset(); }, true, true},
      {"the older share kept: no room made", [](AnswerRoom&, auto& older) { older->keep(); }, false, false},
      {"more answers waiting: no room made", [](AnswerRoom& room, auto&) { room.answer_waits(5); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerRoom room(limit);
    auto older = std::make_unique<Share>(&room);
    ASSERT_TRUE(older->take(70, [] {}));
    room.answer_waits(30);
    ASSERT_EQ(room.held(), limit);
    Share younger(&room);
    Resumed resumed;
    ASSERT_FALSE(younger.take(25, resumed.callback()));
    c.event(room, older);
    EXPECT_EQ(resumed.times(), c.resumed ? 1 : 0);
    EXPECT_EQ(younger.take(25, resumed.callback()), c.granted_after);
  }
}

TEST(AnswerRoom, TheOldestGoesOnBeyondTheLimitOnceNoAnswerWaits) {
  // Receiving calls alone fill the room: the oldest goes on, waiting only while an answer waits, and
  // once its answer has been written the next oldest goes on in turn.
  AnswerRoom room(limit);
  Share oldest(&room);
  auto next = std::make_unique<Share>(&room);
  ASSERT_TRUE(oldest.take(60, [] {}));
  ASSERT_TRUE(next->take(40, [] {}));
  Resumed next_resumed, oldest_resumed;
  EXPECT_FALSE(next->take(1, next_resumed.callback()));
  EXPECT_TRUE(oldest.take(30, [] {}));  // beyond the limit
  room.answer_waits(5);                 // some other answer waits
  EXPECT_FALSE(oldest.take(30, oldest_resumed.callback()));
  room.answers_written(5);
  EXPECT_EQ(oldest_resumed.times(), 1);
  EXPECT_EQ(next_resumed.times(), 1);
  EXPECT_TRUE(oldest.take(30, [] {}));
  EXPECT_FALSE(next->take(1, next_resumed.callback()));
  oldest.keep();
  room.answer_waits(125);  // the oldest's answer
  EXPECT_EQ(next_resumed.times(), 1);
  room.answers_written(125);
  EXPECT_EQ(next_resumed.times(), 2);
  EXPECT_TRUE(next->take(100, [] {}));  // the oldest now, nothing waiting
  next.reset();
  EXPECT_EQ(room.held(), 0u);
}

TEST(AnswerRoom, WaitersTakeRoomInTheOrderTheyBeganWaiting) {
  // An older share's body and answers waiting fill the room; a share that needs much waits first, one
  // that needs little behind it. Room made goes to the first: the second does not pass it, even where
  // it would fit, and is woken again once the first has taken its room or given up, if room is left.
  struct Case {
    const char* what;
    std::size_t written;  // answers written once both wait
    bool first_gives_up;
    bool first_granted;
    bool second_granted;
  };
  const Case cases[] = {
      {"room for the second only: it waits behind the first", 15, false, false, false},
      {"room for the first alone: it goes, the second waits", 40, false, true, false},
      {"room for both: the first goes, then the second", 55, false, true, true},
      {"the first gives up: the second goes", 15, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerRoom room(limit);
    Share older(&room);
    ASSERT_TRUE(older.take(40, [] {}));
    room.answer_waits(60);
    auto first = std::make_unique<Share>(&room);
    Share second(&room);
    Resumed first_resumed, second_resumed;
    ASSERT_FALSE(first->take(40, first_resumed.callback()));
    ASSERT_FALSE(second.take(15, second_resumed.callback()));
    room.answers_written(c.written);
    EXPECT_EQ(first_resumed.times(), 1);
    EXPECT_EQ(second_resumed.times(), 1);
    EXPECT_FALSE(second.take(15, second_resumed.callback()));  // the first has not asked again yet
    if (c.first_gives_up) {
      first.reset();
    } else {
      EXPECT_EQ(first->take(40, first_resumed.callback()), c.first_granted);
    }
    // Woken again when the first left the line with room left, and only then.
    EXPECT_EQ(second_resumed.times(), c.second_granted ? 2 : 1);
    EXPECT_EQ(second.take(15, second_resumed.callback()), c.second_granted);
  }
}

TEST(AnswerRoom, TheOldestGoesPastTheLine) {
  AnswerRoom room(limit);
  Share oldest(&room);
  ASSERT_TRUE(oldest.take(60, [] {}));
  room.answer_waits(40);
  Share waiting(&room), behind(&room);
  Resumed behind_resumed;
  ASSERT_FALSE(waiting.take(30, [] {}));
  ASSERT_FALSE(behind.take(1, behind_resumed.callback()));
  room.answers_written(40);  // no answer waits: the oldest goes on, past the line
  EXPECT_FALSE(behind.take(1, behind_resumed.callback()));
  EXPECT_TRUE(oldest.take(60, [] {}));
  EXPECT_FALSE(waiting.take(30, [] {}));
  oldest.holds(0);  // its body given up: room for the first in line, then for the next
  EXPECT_EQ(behind_resumed.times(), 2);
  EXPECT_FALSE(behind.take(1, behind_resumed.callback()));  // the first in line has not asked yet
  EXPECT_TRUE(waiting.take(30, [] {}));
  EXPECT_EQ(behind_resumed.times(), 3);  // woken as the first in line was served
  EXPECT_TRUE(behind.take(1, [] {}));
  EXPECT_EQ(room.held(), 30u + 1u);
}

}  // namespace
}  // namespace ombrelan::lib
