// A call whose answer takes room in an answer room: it waits where there is none, goes on where room is
// made, whatever moment of its body that comes at, and its time limit does not run while it waits.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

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

// Waits until the call waits for room, or has ended; false when it did neither for two minutes (a
// call that stopped for good).
bool waits_or_ends(const lib::AnswerRoom& room, const std::future<ExecuteResult>& call) {
  const auto give_up = Clock::now() + std::chrono::minutes(2);
  while (room.waiting_calls() == 0 && call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (Clock::now() > give_up) return false;
  }
  return true;
}

TEST(AnswerRoomCalls, ACallStoppedForRoomAtEveryPieceGoesOnToItsWholeBody) {
  // The room is full of an answer waiting for its reader, which then takes it a little at a time: the
  // call waits at nearly every piece of its body, and each time the room made takes it up again, also
  // where that piece ends the body, crosses the cap, or decodes to much more than it is. What the
  // call holds stays within the room all along, gzip bodies by what they decode to.
  constexpr std::size_t limit = std::size_t{64} << 20;
  const std::string text = text_of(300'000);
  const std::string zeros(std::size_t{5} << 20, 'x');  // a thousandfold in gzip
  const std::string beyond_cap(http_exec::body_cap + 1, 'c');
  struct Case {
    const char* what;
    std::string reply;
    std::string_view body;
    bool truncated = false;
  };
  const Case cases[] = {
      {"announced length", answer(200, "OK", text), text},
      {"chunked", chunked(text), text},
      {"ended by closing", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + text, text},
      {"gzip", answer(200, "OK", gzip(text), "Content-Encoding: gzip\r\n"), text},
      {"gzip a thousandfold", answer(200, "OK", gzip(zeros), "Content-Encoding: gzip\r\n"), zeros},
      {"beyond the cap", answer(200, "OK", beyond_cap), std::string_view(beyond_cap).substr(0, http_exec::body_cap),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server([&](const ReceivedRequest&) { return Reply{.kept = c.reply}; });
    lib::AnswerRoom room(limit);
    room.answer_waits(limit);
    auto call = start(request("GET", server.url()), room);
    int stops = 0;
    std::size_t most = 0;
    for (;;) {
      ASSERT_TRUE(waits_or_ends(room, call)) << "the call stopped after " << stops << " waits";
      if (call.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      ++stops;
      most = std::max(most, room.held());
      room.answers_written(48 << 10);
    }
    const ExecuteResult result = call.get();
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(body_of(*result.response), c.body);
    EXPECT_EQ(result.response->truncated, c.truncated);
    EXPECT_GT(stops, static_cast<int>(c.body.size() / (256 << 10)));
    EXPECT_LE(most, limit);
    // Its text stays in the room until its answer waits for the reader.
    EXPECT_EQ(room.held() - (limit - stops * (std::size_t{48} << 10)), result.response->body_base64.size());
  }
}

TEST(AnswerRoomCalls, TheTimeLimitDoesNotRunWhileTheCallWaitsForRoom) {
  // A server that answers at once, a limit of 300 ms, and a room that stays full for a second: the
  // call ends with the whole body, for its server was quick. Without a room, the same limit ends a
  // call to a server that never sends the rest.
  const std::string body = text_of(500'000);
  TestServer quick([&](const ReceivedRequest&) { return Reply{answer(200, "OK", body)}; });
  lib::AnswerRoom room(std::size_t{1} << 20);
  room.answer_waits(std::size_t{1} << 20);
  auto limited = request("GET", quick.url());
  limited.timeout_ms = 300;
  auto call = start(limited, room);
  ASSERT_TRUE(waits_or_ends(room, call));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  room.answers_written(std::size_t{1} << 20);
  const ExecuteResult result = call.get();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(body_of(*result.response), body);
  EXPECT_GE(result.response->duration_ms, 1000u);  // what the call took, waits of ours included

  TestServer stalls([&](const ReceivedRequest&) {
    return Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf", .hang = true};
  });
  limited.url = stalls.url();
  EXPECT_EQ(execute_now(limited, isolated()).error, "The request timed out");
}

}  // namespace
}  // namespace ombrelan::test
