// What the sanitizers would hide, in a build without them (see CMakeLists.txt): big answers one
// after another reuse the memory of the ones before (the sanitizers' allocator maps every big block
// afresh), the allocator gives memory back once many big answers have ended, and short time limits end
// calls within a few milliseconds (at the sanitizers' pace, curl's own check of its limit happens to
// come late enough to pass). Answers go out as `ombrelan-cmd --serve` writes them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_exec/execute.h"
#include "http_exec/peer.h"
#include "http_exec/records_json.h"
#include "http_exec/test_support.h"
#include "lib/answer_room.h"
#include "ombrelan_cmd/serve_output.h"

namespace ombrelan::test {

namespace {

using http_exec::HttpRequest;
using Clock = std::chrono::steady_clock;

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::size_t big_size = http_exec::body_cap;
constexpr std::size_t big_text_size = (big_size + 2) / 3 * 4;

// What a serve output writes into a pipe, read as it comes: each line's start and size, nothing more
// kept (a line of a big answer is 28 MB).
class AnswerLines {
 public:
  struct Line {
    std::string start;
    std::size_t size = 0;
  };

  // `reading`: false for a reader that reads nothing until told (read_from_now).
  explicit AnswerLines(bool reading = true) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (reading) reader_ = std::thread([this] { read(); });
  }

  void read_from_now() {
    if (!reader_.joinable()) reader_ = std::thread([this] { read(); });
  }
  ~AnswerLines() { close_writer(); }

  int fd() const { return fds_[1]; }

  // Waits until `count` lines have been read.
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    read_.wait(lock, [&] { return lines_.size() >= count; });
  }

  // Once the serve output has finished: every line written.
  const std::vector<Line>& lines() {
    close_writer();
    return lines_;
  }

 private:
  void close_writer() {
    if (fds_[1] < 0) return;
    ::close(fds_[1]);
    fds_[1] = -1;
    read_from_now();
    reader_.join();
    ::close(fds_[0]);
  }

  void read() {
    std::vector<char> buffer(1 << 16);
    Line line;
    for (;;) {
      const ssize_t n = ::read(fds_[0], buffer.data(), buffer.size());
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        ++line.size;
        if (line.start.size() < 64) line.start += buffer[static_cast<std::size_t>(i)];
        if (buffer[static_cast<std::size_t>(i)] != '\n') continue;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::exchange(line, {}));
        read_.notify_all();
      }
    }
  }

  int fds_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable read_;
  std::vector<Line> lines_;
  std::thread reader_;
};

// One execute_http call as `ombrelan-cmd --serve` runs it: a task on the runtime that answers with the
// result's JSON through the serve output.
asio::awaitable<void> serve_call(cmd::ServeOutput& output, lib::AnswerRoom& room, int id, HttpRequest request) {
  http_exec::ExecuteOptions options = isolated();
  options.answer_room = &room;
  auto sending = http_exec::execute(std::move(request), std::move(options));
  http_exec::ExecuteResult result = co_await std::move(sending);
  if (result.ok()) {
    output.answer_with(id, http_exec::to_json_text(std::move(*result.response), std::move(result.body_text), room));
  } else {
    output.answer(id, false, result.error);
  }
}

// The room of a serve output, as `ombrelan-cmd --serve` has it.
constexpr std::size_t room_size = std::size_t{64} << 20;
// What the README says each call in flight needs for itself on top of the room.
constexpr std::size_t call_own_size = std::size_t{512} << 10;

void start_serve_call(cmd::ServeOutput& output, lib::AnswerRoom& room, int id, const std::string& url) {
  output.start_call();
  lib::spawn(serve_call(output, room, id, request("GET", url)));
}

// Each line is a whole answer of a body whose Base64 text is `text_size` long (the big body's by
// default), each with an id of its own.
void expect_big_answers(const std::vector<AnswerLines::Line>& lines, std::size_t count,
                        std::size_t text_size = big_text_size) {
  ASSERT_EQ(lines.size(), count);
  std::set<std::string> ids;
  for (const auto& line : lines) {
    const std::string id = line.start.substr(0, line.start.find(','));
    ids.insert(id);
    EXPECT_TRUE(line.start.starts_with(id + R"(,"ok":true,"result":{"statusCode":200,)")) << line.start;
    EXPECT_GT(line.size, text_size);
    EXPECT_LT(line.size, text_size + 1024);
  }
  EXPECT_EQ(ids.size(), count);
}

TEST(ServeMemory, BigAnswersOneAfterAnotherFaultInNoFreshPages) {
  const std::string big_answer = answer(200, "OK", std::string(big_size, 'x'));
  TestServer big([&](const ReceivedRequest&) { return Reply{.kept = big_answer}; });
  AnswerLines written;
  lib::AnswerRoom room(room_size);
  cmd::ServeOutput output(written.fd(), room);
  int id = 0;
  const auto call = [&] {  // each answer is read before the next call starts, as a client would
    start_serve_call(output, room, ++id, big.url());
    written.wait_for(static_cast<std::size_t>(id));
  };

  call();  // the first call finds its memory; the others should find it again
  call();
  constexpr long calls = 8;
  const long before = minor_faults();
  for (long i = 0; i < calls; ++i) call();
  const long per_call = (minor_faults() - before) / calls;
  output.finish();
  expect_big_answers(written.lines(), calls + 2);
  // A Base64 text in fresh memory alone faults in one page per 4 KiB of it (6,827 pages); what
  // remains per call (the server's thread for the connection, a few small blocks) is far below that.
  const long fresh_text_pages = static_cast<long>(big_text_size / 4096);
  EXPECT_LT(per_call, fresh_text_pages / 8) << per_call << " minor page faults per call";
}

TEST(ServeMemory, ManyBigAnswersAtOnceAreGivenBackOnceAllIsQuiet) {
  const std::string big_answer = answer(200, "OK", std::string(big_size, 'x'));
  TestServer big([&](const ReceivedRequest&) { return Reply{.kept = big_answer}; });
  TestServer small([](const ReceivedRequest&) { return Reply{answer(200, "OK", "small")}; });
  AnswerLines written;
  lib::AnswerRoom room(room_size);
  cmd::ServeOutput output(written.fd(), room);
  start_serve_call(output, room, 0, small.url());  // the runtime and the client are up before the baseline
  written.wait_for(1);
  const std::size_t before = resident_bytes();

  constexpr int calls = 64;
  for (int id = 1; id <= calls; ++id) start_serve_call(output, room, id, big.url());
  output.finish();
  const auto& lines = written.lines();
  ASSERT_FALSE(lines.empty());
  expect_big_answers({lines.begin() + 1, lines.end()}, calls);

  // The free memory goes back a moment after the last answer is written: poll for it, generously. The
  // slack is for what the calls leave behind besides the allocator's free memory (stacks of the server's
  // threads, which glibc caches). Without the trim, some 7 MiB a call stay (440 MiB on 8 cores); with
  // the arenas' free tops kept, 30 MiB a loop.
  const std::size_t bound = before + lib::idle_free_memory_bound() + (std::size_t{32} << 20);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::size_t resident = resident_bytes();
  while (resident > bound && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    resident = resident_bytes();
  }
  std::printf("resident after %d answers of %zu MiB at once: %zu MiB, %zu MiB before them, bound %zu MiB\n", calls,
              big_size >> 20, resident >> 20, before >> 20, bound >> 20);
  EXPECT_LE(resident, bound);
}

TEST(ServeMemory, ABurstOfBigAnswersIsGivenBackWhileSmallCallsGoOn) {
  // After 64 big answers at once, a small call every half second never lets the process be quiet for
  // a second: what the burst left free must still go back once the burst is over, to the bound of an
  // idle process (it must stay within the one kept while calls come in any case).
  const std::string big_answer = answer(200, "OK", std::string(big_size, 'x'));
  TestServer big([&](const ReceivedRequest&) { return Reply{.kept = big_answer}; });
  TestServer small([](const ReceivedRequest&) { return Reply{answer(200, "OK", "small")}; });
  AnswerLines written;
  lib::AnswerRoom room(room_size);
  cmd::ServeOutput output(written.fd(), room);
  int id = 0;
  start_serve_call(output, room, id, small.url());
  written.wait_for(1);
  const std::size_t before = resident_bytes();

  constexpr int calls = 64;
  for (int i = 0; i < calls; ++i) start_serve_call(output, room, ++id, big.url());
  written.wait_for(calls + 1);
  const std::size_t after_burst = resident_bytes();

  const std::size_t bound = before + lib::idle_free_memory_bound() + (std::size_t{32} << 20);
  ASSERT_LE(lib::idle_free_memory_bound(), lib::busy_free_memory_bound());
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::size_t resident = after_burst;
  while (resident > bound && Clock::now() < deadline) {
    start_serve_call(output, room, ++id, small.url());
    written.wait_for(static_cast<std::size_t>(id) + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    resident = resident_bytes();
  }
  // A few more small calls: what went back stays back while they go on.
  for (int i = 0; i < 4; ++i) {
    start_serve_call(output, room, ++id, small.url());
    written.wait_for(static_cast<std::size_t>(id) + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    resident = std::max(resident, resident_bytes());
  }
  output.finish();
  std::printf("resident with a small call every 0.5 s after %d answers of %zu MiB at once: %zu MiB (%zu MiB as "
              "they were written, %zu MiB before them), bound %zu MiB\n",
              calls, big_size >> 20, resident >> 20, after_burst >> 20, before >> 20, bound >> 20);
  EXPECT_LE(resident, bound);
  expect_big_answers(std::vector<AnswerLines::Line>(written.lines().begin() + 1, written.lines().begin() + 1 + calls),
                     calls);
}

TEST(ServeMemory, AReaderThatReadsNothingHoldsAnswersWithinTheirRoom) {
  // Many calls at once, and nothing read: the bodies being received and the answers waiting hold no
  // more than the answer room in memory (gzip bodies counted as what they decode to), the rest is in
  // its file. Resident memory stays within the room and what the README gives each call in flight for
  // itself. Once read, every answer comes whole, with its own id. The calls are started as
  // `ombrelan-cmd --serve` starts them, on a thread of their own.
  struct Case {
    const char* what;
    int calls;
    std::size_t body_size;
    enum { plain, gzip_text, gzip_thousandfold } coding;
  };
  const Case cases[] = {
      {"400 x 2 MiB", 400, std::size_t{2} << 20, Case::plain},
      {"24 x 20 MiB", 24, big_size, Case::plain},
      {"24 x 20 MiB, gzip", 24, big_size, Case::gzip_text},
      {"24 x 20 MiB, gzip a thousandfold", 24, big_size, Case::gzip_thousandfold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body(c.body_size, 'y');
    if (c.coding == Case::gzip_text) {
      std::uint32_t x = 7;
      for (char& b : body) b = static_cast<char>('a' + (x = x * 1103515245 + 12345) % 26);
    }
    const std::string body_answer = c.coding == Case::plain ? answer(200, "OK", body)
                                                             : answer(200, "OK", gzip(body), "Content-Encoding: gzip\r\n");
    TestServer bodies([&](const ReceivedRequest&) { return Reply{.kept = body_answer}; });
    TestServer small([](const ReceivedRequest&) { return Reply{answer(200, "OK", "small")}; });
    lib::AnswerRoom room(room_size);
    AnswerLines written(false);
    std::size_t before = 0;
    {
      AnswerLines warm_up;
      cmd::ServeOutput output(warm_up.fd(), room);
      start_serve_call(output, room, 0, small.url());
      warm_up.wait_for(1);
      output.finish();
      before = resident_bytes();
    }

    cmd::ServeOutput output(written.fd(), room);
    std::thread starter([&] {
      for (int id = 1; id <= c.calls; ++id) start_serve_call(output, room, id, bodies.url());
    });
    // Until every body has come (what is held is looked at, never how long it took).
    const std::size_t text_size = (c.body_size + 2) / 3 * 4;
    const std::size_t all_text = static_cast<std::size_t>(c.calls) * text_size;
    std::size_t resident = 0, held = 0;
    for (int looks = 0; room.held() + room.in_file() < all_text && looks < 2400; ++looks) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held = std::max(held, room.held());
      resident = std::max(resident, resident_bytes());
    }
    EXPECT_GE(room.held() + room.in_file(), all_text);
    // The test server's threads (one a connection, with their stacks) live in this process too.
    const std::size_t bound =
        before + room_size + static_cast<std::size_t>(c.calls) * call_own_size + (std::size_t{32} << 20);
    std::printf("%s at once, nothing read: held %zu MiB (room %zu MiB), %zu MiB in its file, resident %zu MiB, "
                "%zu MiB before, bound %zu MiB\n",
                c.what, held >> 20, room_size >> 20, static_cast<std::size_t>(room.in_file() >> 20), resident >> 20,
                before >> 20, bound >> 20);
    EXPECT_LE(held, room_size);
    EXPECT_LE(resident, bound);

    written.read_from_now();
    starter.join();
    output.finish();
    expect_big_answers(written.lines(), static_cast<std::size_t>(c.calls), text_size);
  }
}

TEST(ExecuteFailures, ShortTimeLimitsEndCallsWithinAFewMilliseconds) {
  // The median of a few tries counts, so that a busy machine's stalls do not, while a deadline
  // noticed only at one of curl's later timers (200 ms on) makes most tries late.
  // Over HTTPS with certificate checks on, the server never answering the client hello: the system's
  // trust store, read once for the program, costs a call nothing (read by each call on its loop, it
  // took 30 to 120 ms).
  SilentServer silent;
  http_exec::TrustStore trust;
  for (const bool https : {false, true}) {
    for (const std::uint64_t limit_ms : {1, 2, 5, 20, 100}) {
    HttpRequest r = request("GET", silent.url());
    if (https) r.url = "https" + r.url.substr(4);
    r.timeout_ms = limit_ms;
    http_exec::ExecuteOptions options = isolated();
    options.trust_store = &trust;
    std::vector<Clock::duration> took;
    for (int attempt = 0; attempt < 7; ++attempt) {
      const auto start = Clock::now();
      const auto result = execute_now(r, options);
      took.push_back(Clock::now() - start);
      EXPECT_EQ(result.error, "The request timed out") << limit_ms << " ms";
    }
    std::sort(took.begin(), took.end());
    const auto median = took[took.size() / 2];
    EXPECT_GE(median, std::chrono::milliseconds(limit_ms));
    EXPECT_LT(median, std::chrono::milliseconds(limit_ms + 100))
        << r.url << ", " << limit_ms
        << " ms limit: " << std::chrono::duration_cast<std::chrono::microseconds>(median).count() << " us";
    }
  }
}

}  // namespace
}  // namespace ombrelan::test
