// Where the answer room keeps a text (memory while it has space, its file beyond, never back), that
// a text comes out whole and in order wherever it was kept, and that whatever is written out or
// dropped gives its room and its file space back; a file that cannot take more fails the one text
// that asked.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/answer_room.h"

namespace ombrelan::lib {
namespace {

// A folder of its own for a room's file.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "answer_room_XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string piece(std::size_t size, char first) {
  std::string text(size, first);
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 7);
  return text;
}

std::string written_out(AnswerText& text) {
  std::string out, buffer;
  EXPECT_TRUE(text.write_out([&out](std::string_view part) { out += part; }, buffer));
  return out;
}

TEST(AnswerRoom, WhereATextIsKept) {
  struct Case {
    const char* what;
    std::size_t others;                // what other texts hold in memory already
    std::vector<std::size_t> appends;  // the pieces, in order
    std::size_t in_memory;
    std::size_t in_file;
  };
  constexpr std::size_t limit = 100;
  const Case cases[] = {
      {"fits in the room", 0, {30, 40}, 70, 0},
      {"fills it exactly", 20, {30, 50}, 80, 0},
      {"straddles: the rest goes to the file, also what would fit again", 0, {60, 50, 10}, 60, 60},
      {"wholly in the file: the room is full of others", 100, {30, 5}, 0, 35},
      {"one byte too many for the room", 40, {61}, 0, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    AnswerRoom room(limit, {dir.path()});
    ASSERT_TRUE(room.take(c.others));
    AnswerText text(&room);
    std::string expected;
    for (std::size_t size : c.appends) {
      const std::string part = piece(size, static_cast<char>('a' + expected.size() % 20));
      EXPECT_FALSE(text.append(part).has_value());
      expected += part;
    }
    EXPECT_EQ(text.memory().size(), c.in_memory);
    EXPECT_EQ(room.held(), c.others + c.in_memory);
    EXPECT_EQ(room.in_file(), c.in_file);
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_EQ(written_out(text), expected);
    EXPECT_EQ(room.held(), c.others);
    EXPECT_EQ(room.in_file(), 0u);
    EXPECT_EQ(room.file().length(), 0u);  // emptied, it starts again from nothing
  }
}

TEST(AnswerRoom, WithoutARoomEverythingIsInMemory) {
  AnswerText text;
  const std::string big(std::size_t{1} << 20, 'x');
  EXPECT_FALSE(text.append(big).has_value());
  EXPECT_TRUE(text.take_memory(std::size_t{1} << 40));
  EXPECT_EQ(text.take_memory_text(), big);
}

TEST(AnswerRoom, ADroppedTextGivesBackItsRoomAndItsFileSpace) {
  // A call that fails after part of its answer went to the file: its text is dropped unwritten, and
  // another text still kept in the file is not touched.
  TempDir dir;
  AnswerRoom room(100, {dir.path()});
  AnswerText other(&room);
  auto failing = std::make_unique<AnswerText>(&room);
  EXPECT_FALSE(failing->append(piece(80, 'a')).has_value());
  EXPECT_FALSE(failing->append(piece(300, 'b')).has_value());
  EXPECT_FALSE(other.append(piece(50, 'c')).has_value());
  EXPECT_FALSE(failing->append(piece(300, 'd')).has_value());
  EXPECT_EQ(room.held(), 80u);
  EXPECT_EQ(room.in_file(), 650u);
  failing.reset();
  EXPECT_EQ(room.held(), 0u);
  EXPECT_EQ(room.in_file(), 50u);
  EXPECT_EQ(written_out(other), piece(50, 'c'));
  EXPECT_EQ(room.in_file(), 0u);
  EXPECT_EQ(room.file().length(), 0u);
}

TEST(AnswerRoom, TheFileIsUnlinkedAndTheUsersAlone) {
  TempDir dir;
  AnswerRoom room(0, {dir.path() + "/made/for/it"});
  AnswerText text(&room);
  EXPECT_FALSE(text.append("secret").has_value());
  struct stat folder {};
  ASSERT_EQ(::stat((dir.path() + "/made/for/it").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  DIR* listing = ::opendir((dir.path() + "/made/for/it").c_str());
  ASSERT_NE(listing, nullptr);
  int entries = 0;
  while (const dirent* entry = ::readdir(listing)) entries += entry->d_name[0] != '.';
  ::closedir(listing);
  EXPECT_EQ(entries, 0);  // nothing to find by name, nothing left after a crash
  // The descriptor of the file among the process's own: no link, mode 0600.
  bool found = false;
  for (int fd = 0; fd < 1024 && !found; ++fd) {
    char link[512] = {};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string_view(link).find(dir.path()) != 0) continue;
    struct stat file {};
    ASSERT_EQ(::fstat(fd, &file), 0);
    EXPECT_EQ(file.st_nlink, 0u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST(AnswerRoom, AFileThatCannotTakeMoreFailsOnlyTheTextThatAsked) {
  // The file size limit stands for a full disk: the file takes what fits under it and refuses the
  // piece beyond with the system's reason; what was kept before comes out whole, and once the file
  // has room again (a text written out) others are kept there again.
  TempDir dir;
  AnswerRoom room(10, {dir.path()});
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  AnswerText first(&room), failing(&room);
  EXPECT_FALSE(first.append(piece(40 << 10, 'a')).has_value());
  EXPECT_FALSE(failing.append(piece(10 << 10, 'b')).has_value());
  const auto refused = failing.append(piece(20 << 10, 'c'));  // beyond 64 KiB
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("could not be kept"), std::string::npos) << *refused;
  EXPECT_NE(refused->find("File too large"), std::string::npos) << *refused;
  EXPECT_EQ(room.in_file(), std::uint64_t{50} << 10);
  EXPECT_EQ(written_out(failing), piece(10 << 10, 'b'));  // what it had is whole
  EXPECT_EQ(written_out(first), piece(40 << 10, 'a'));
  AnswerText later(&room);
  EXPECT_FALSE(later.append(piece(50 << 10, 'd')).has_value());
  EXPECT_EQ(written_out(later), piece(50 << 10, 'd'));

  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, old_handler);
}

TEST(AnswerRoom, AReaderWritesOutWhileWritersAppend) {
  // Writers on several threads make texts of random pieces in a small room and hand them over; a
  // reader writes them out as they come. Every text comes out as it was made, the room never holds
  // more than its limit, and at the end nothing is held anywhere.
  TempDir dir;
  constexpr std::size_t limit = 64 << 10;
  AnswerRoom room(limit, {dir.path()});
  std::mutex mutex;
  std::deque<std::pair<std::string, AnswerText>> handed;
  std::atomic<int> writing = 4;
  std::atomic<std::size_t> most = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w));
      for (int t = 0; t < 150; ++t) {
        AnswerText text(&room);
        std::string expected;
        for (int p = static_cast<int>(random() % 6); p >= 0; --p) {
          const std::string part = piece(random() % (24 << 10), static_cast<char>('a' + random() % 20));
          EXPECT_FALSE(text.append(part).has_value());
          expected += part;
          most = std::max(most.load(), room.held());
        }
        std::lock_guard lock(mutex);
        handed.emplace_back(std::move(expected), std::move(text));
      }
      --writing;
    });
  }
  std::size_t texts = 0;
  std::string buffer;
  for (;;) {
    std::unique_lock lock(mutex);
    if (handed.empty()) {
      if (writing == 0) break;
      lock.unlock();
      std::this_thread::yield();
      continue;
    }
    auto [expected, text] = std::move(handed.front());
    handed.pop_front();
    lock.unlock();
    std::string out;
    EXPECT_TRUE(text.write_out([&out](std::string_view part) { out += part; }, buffer));
    EXPECT_EQ(out, expected);
    ++texts;
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(texts, 600u);
  EXPECT_LE(most.load(), limit);
  EXPECT_EQ(room.held(), 0u);
  EXPECT_EQ(room.in_file(), 0u);
}

}  // namespace
}  // namespace ombrelan::lib
