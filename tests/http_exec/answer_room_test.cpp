// Calls whose answer is kept in an answer room: in memory while it has space, in its file beyond,
// whatever the body's framing or coding; nothing of a failed call stays; the time limit counts the
// server alone.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <cstdlib>
#include <unistd.h>

#include "http_exec/execute.h"
#include "http_exec/peer.h"
#include "http_exec/test_support.h"
#include "lib/answer_room.h"

namespace ombrelan::test {
namespace {

using http_exec::ExecuteResult;
using Clock = std::chrono::steady_clock;

std::future<ExecuteResult> start(http_exec::HttpRequest request, lib::AnswerRoom& room) {
  http_exec::ExecuteOptions options = isolated();
  options.answer_room = &room;
  auto call = http_exec::execute(std::move(request), std::move(options));
  return asio::co_spawn(lib::runtime_executor(), std::move(call), asio::use_future);
}

// Text that compresses like a page of JSON does, not a thousandfold.
std::string text_of(std::size_t size) {
  std::mt19937 random(7);
  const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 {}\":,\n";
  std::string text(size, ' ');
  for (char& c : text) c = alphabet[random() % alphabet.size()];
  return text;
}

std::string chunked(std::string_view body) {
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 7000) {
    const std::string_view piece = body.substr(at, 7000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    reply += size;
    reply += piece;
    reply += "\r\n";
  }
  return reply + "0\r\n\r\n";
}

// The body's text as the call kept it in its room, written out.
std::string kept_body(ExecuteResult& result) {
  std::string text, buffer;
  EXPECT_TRUE(result.body_text.write_out([&text](std::string_view part) { text += part; }, buffer));
  return common::base64_decode(text).value_or("<not base64>");
}

// A folder of its own for a room's file.
struct TempDir {
  TempDir() {
    std::string pattern = ::testing::TempDir() + "room_calls_XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

TEST(AnswerRoomCalls, ABodyIsKeptInMemoryOrTheFileWhateverTheRoomHolds) {
  // Each body, whatever its framing or coding, into a room with space for it, a room full from the
  // start (wholly in the file), and a room with space for part of it (in memory, then the file): the
  // body comes whole, memory holds no more than the room, and once written out nothing is held.
  constexpr std::size_t limit = std::size_t{1} << 20;
  const std::string text = text_of(900'000);
  const std::string zeros(std::size_t{5} << 20, 'x');  // a thousandfold in gzip
  const std::string beyond_cap(http_exec::body_cap + 1, 'c');
  struct Body {
    const char* what;
    std::string reply;
    std::string_view body;
    bool truncated = false;
  };
  const Body bodies[] = {
      {"announced length", answer(200, "OK", text), text},
      {"chunked", chunked(text), text},
      {"ended by closing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + text, text},
      {"gzip", answer(200, "OK", gzip(text), "Content-Encoding: gzip\r\n"), text},
      {"gzip a thousandfold", answer(200, "OK", gzip(zeros), "Content-Encoding: gzip\r\n"), zeros},
      {"beyond the cap", answer(200, "OK", beyond_cap), std::string_view(beyond_cap).substr(0, http_exec::body_cap),
       true},
  };
  struct Room {
    const char* what;
    std::size_t others;  // what other answers hold in it
  };
  const Room rooms[] = {{"room to spare", 0}, {"full", limit}, {"space for part", limit - 300'000}};
  for (const Body& b : bodies) {
    for (const Room& r : rooms) {
      SCOPED_TRACE(std::string(b.what) + ", " + r.what);
      TestServer server([&](const ReceivedRequest&) { return Reply{.kept = b.reply}; });
      TempDir dir;
      lib::AnswerRoom room(limit, {dir.path});
      ASSERT_TRUE(room.take(r.others));
      auto result = start(request("GET", server.url()), room).get();
      ASSERT_TRUE(result.ok()) << result.error;
      EXPECT_LE(room.held(), limit);
      const std::size_t text_size = (b.body.size() + 2) / 3 * 4;
      EXPECT_EQ(room.held() - r.others + room.in_file(), text_size);
      if (r.others == limit) {
        EXPECT_EQ(room.in_file(), text_size);
      }
      EXPECT_EQ(kept_body(result), b.body);
      EXPECT_EQ(result.response->truncated, b.truncated);
      EXPECT_EQ(room.held(), r.others);
      EXPECT_EQ(room.in_file(), 0u);
    }
  }
}

TEST(AnswerRoomCalls, ACallThatFailsAfterPartOfItsBodyWasKeptGivesItAllBack) {
  // The server closes the connection halfway through the body, part of which went to the file: the
  // call says the connection closed, and neither memory nor the file holds anything of it after.
  const std::string text = text_of(2'000'000);
  TestServer closes([&](const ReceivedRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n" + text};
  });
  TempDir dir;
  lib::AnswerRoom room(std::size_t{1} << 20, {dir.path});
  const auto result = start(request("GET", closes.url()), room).get();
  EXPECT_EQ(result.error,
            "error reading response body: the server closed the connection before the whole body arrived");
  EXPECT_EQ(room.held(), 0u);
  EXPECT_EQ(room.in_file(), 0u);
}

TEST(AnswerRoomCalls, TheTimeLimitCountsTheServerWhateverTheRoomHolds) {
  // A full room holds nobody back: a quick server's answer comes whole within a short limit, and the
  // same limit ends a call to a server that stops halfway.
  const std::string body = text_of(500'000);
  TestServer quick([&](const ReceivedRequest&) { return Reply{answer(200, "OK", body)}; });
  TestServer stalls([&](const ReceivedRequest&) {
    return Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + body, .hang = true};
  });
  TempDir dir;
  lib::AnswerRoom room(std::size_t{1} << 20, {dir.path});
  ASSERT_TRUE(room.take(room.limit()));
  auto limited = request("GET", quick.url());
  limited.timeout_ms = 20'000;
  auto result = start(limited, room).get();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(kept_body(result), body);
  limited.url = stalls.url();
  limited.timeout_ms = 300;
  EXPECT_EQ(start(limited, room).get().error, "The request timed out");
  EXPECT_EQ(room.in_file(), 0u);
}

}  // namespace
}  // namespace ombrelan::test
