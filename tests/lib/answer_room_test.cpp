// The room that answers waiting for their reader and bodies being received share: when a share may
// grow, when it must wait, and who lets it go on.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "lib/answer_room.h"

namespace ombrelan::lib {
namespace {

using Share = AnswerRoom::Share;

// A share's resume callback that counts its calls.
struct Resumed {
  std::shared_ptr<int> count = std::make_shared<int>(0);
  std::function<void()> callback() {
    return [count = count] { ++*count; };
  }
};

TEST(AnswerRoom, SharesTakeRoomWaitAndGoOnAsTheRoomIsMade) {
  struct Case {
    const char* what;
    std::size_t limit;
    std::size_t first_takes;   // what an older share has taken (0: there is none)
    bool first_ends;           // the older share's call has ended (its answer not yet waiting)
    std::size_t waiting;       // answers waiting to be written
    std::size_t takes;         // what the share asks for
    bool granted;
  };
  const Case cases[] = {
      {"no bound: anything", 0, 90, false, 500, 1000, true},
      {"room left", 100, 20, false, 30, 50, true},
      {"exactly full", 100, 20, false, 30, 50, true},
      {"one byte too many", 100, 20, false, 30, 51, false},
      {"the first share, nothing waiting: beyond the bound", 100, 0, false, 0, 500, true},
      {"the first share, an answer waiting: waits", 100, 0, false, 100, 1, false},
      {"a younger share, room full of the older one's body: waits", 100, 100, false, 0, 1, false},
      {"the older share ended, its answer not yet waiting: it still counts", 100, 100, true, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerRoom room;
    room.set_limit(c.limit);
    auto older = std::make_unique<Share>(room);
    if (c.first_takes > 0) {
      ASSERT_TRUE(older->take(c.first_takes, [] {}));
    }
    if (c.first_ends) older.reset();
    if (c.waiting > 0) room.answer_waits(c.waiting);
    Share share(room);
    Resumed resumed;
    EXPECT_EQ(share.take(c.takes, resumed.callback()), c.granted);
    EXPECT_EQ(*resumed.count, 0);
  }
}

TEST(AnswerRoom, AnEndedShareCountsUntilItsAnswerWaitsAndRoomIsMadeOnlyByWriting) {
  AnswerRoom room;
  room.set_limit(100);
  Resumed resumed;
  {
    Share first(room);
    ASSERT_TRUE(first.take(80, [] {}));
    Share second(room);
    EXPECT_FALSE(second.take(30, resumed.callback()));
    first.hold(60);  // the text grew less than foreseen: room is made, the paused share is told
    EXPECT_EQ(*resumed.count, 1);
    EXPECT_TRUE(second.take(30, resumed.callback()));
  }
  // Both calls ended: what their bodies hold counts until their answers wait, which take it over.
  EXPECT_EQ(room.held(), 90u);
  room.answer_waits(70);
  EXPECT_EQ(room.held(), 90u);
  room.answer_waits(25);
  EXPECT_EQ(room.held(), 95u);

  Share third(room);
  Resumed third_resumed;
  EXPECT_FALSE(third.take(10, third_resumed.callback()));
  room.answers_written(70);
  EXPECT_EQ(*third_resumed.count, 1);
  EXPECT_EQ(room.held(), 25u);
  EXPECT_TRUE(third.take(10, third_resumed.callback()));
  room.answers_written(25);
  EXPECT_EQ(room.held(), 10u);
}

TEST(AnswerRoom, ReadingWaitsWhileTheRoomIsFull) {
  AnswerRoom room;
  room.set_limit(100);
  room.answer_waits(100);
  bool read = false;
  std::thread reader([&] {
    room.wait_for_room();
    read = true;
  });
  room.answers_written(1);
  reader.join();
  EXPECT_TRUE(read);
  room.answers_written(99);
  room.wait_for_room();  // not full: no wait
  EXPECT_EQ(room.held(), 0u);
}

}  // namespace
}  // namespace ombrelan::lib
