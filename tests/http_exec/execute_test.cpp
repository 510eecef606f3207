// What goes out and what comes back for one request, against a scripted loopback server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_exec/execute.h"
#include "http_exec/peer.h"
#include "http_exec/test_support.h"

namespace ombrelan::test {

using http_exec::HttpHeader;
using http_exec::HttpRequest;
using ::testing::ElementsAre;

namespace {

// Gives the same reply bytes to every request, whatever was sent. The lambda keeps its own copy of
// the bytes.
Script always(std::string bytes) {
  return [bytes](const ReceivedRequest&) { return Reply{bytes}; };
}

TEST(ExecuteChecks, BadRequestsFailWithTheirTextAndSendNothing) {
  TestServer server(always(answer(200, "OK")));
  const std::string good = server.url("/");
  struct Case {
    HttpRequest request;
    std::string error;
  };
  HttpRequest bad_body = request("POST", good);
  bad_body.body_base64 = "abc";
  HttpRequest bad_name = request("GET", good);
  bad_name.headers = {{"X Trace", "1"}};
  HttpRequest bad_value = request("GET", good);
  bad_value.headers = {{"X-Trace", "1\r\nInjected: yes"}};
  HttpRequest nul_value = request("GET", good);
  nul_value.headers = {{"X-Trace", std::string("a\0b", 3)}};
  const std::string too_long = "The URL is too long to be sent (more than 1000000 characters)";
  std::string grows;  // 400 kB as written, 1.2 MB percent-encoded as sent
  // Each "é" is two bytes in UTF-8, and each byte grows to three characters when percent-encoded.
  // The URL only crosses the limit once it is encoded for sending.
  for (int i = 0; i < 200'000; ++i) grows += "é";
  const Case cases[] = {
      {request("GE T", good), R"(Unsupported HTTP method "GE T")"},
      {request("", good), R"(Unsupported HTTP method "")"},
      {request("G\"E\\T\x01", good), R"(Unsupported HTTP method "G\"E\\T\u{1}")"},
      {request("GÉT", good), R"(Unsupported HTTP method "GÉT")"},
      {request("GET", "localhost"), "Invalid URL: relative URL without a base"},
      {request("GET", "http://127.0.0.1:99999/"), "Invalid URL: invalid port number"},
      {request("GET", "http://"), "Invalid URL: empty host"},
      {request("GET", "ftp://127.0.0.1/"), "Only http and https URLs can be sent, not ftp:"},
      {request("GET", "file:///etc/passwd"), "Only http and https URLs can be sent, not file:"},
      {request("GET", good + std::string(http_exec::url_length_limit - good.size() + 1, 'a')), too_long},
      {request("GET", good + std::string(100 << 20, 'a')), too_long},
      {request("GET", good + grows), too_long},
      {bad_body, "The request body is not valid base64"},
      {bad_name, "builder error"},
      {bad_value, "builder error"},
      {nul_value, "builder error"},
  };
  // Each bad request must fail with exactly its text.
  for (const auto& c : cases) {
    const auto result = execute_now(c.request, isolated());
    EXPECT_FALSE(result.ok()) << c.error;
    EXPECT_EQ(result.error, c.error);
  }
  // Every check happens before a connection is made, so the server never sees one.
  EXPECT_EQ(server.connections(), 0);
}

TEST(ExecuteRequest, SendsMethodUrlHeadersAndDefaultsAsGiven) {
  TestServer server(always(answer(200, "OK")));
  // The method is trimmed and upper-cased and the URL is trimmed. The path is resolved from
  // /a/../b to /b, and the fragment is not sent.
  HttpRequest r = request(" patch ", "  " + server.url("/a/../b?x=1#frag") + "  ");
  // Names are trimmed but values are sent as given, so " 1 " goes out as "X-Trace:  1 ". A header
  // whose name is blank is dropped, duplicates go out in order, and an empty value gives a bare
  // "X-Empty:".
  r.headers = {{" X-Trace ", " 1 "}, {"   ", "skipped"}, {"X-Dup", "a"}, {"X-Dup", "b"}, {"X-Empty", ""}};
  r.body_base64 = common::base64_encode("hello");
  r.timeout_ms = UINT64_MAX;  // no overflow on the way to a deadline
  const auto result = execute_now(r, isolated());
  ASSERT_TRUE(result.ok()) << result.error;

  // at(0) is the first request the server received.
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.request_line(), "PATCH /b?x=1 HTTP/1.1");
  EXPECT_EQ(sent.body, "hello");
  const auto lines = sent.field_lines();
  // The caller's fields in order, then the defaults; curl's Host first and its length last.
  EXPECT_THAT(lines, ElementsAre("Host: 127.0.0.1:" + std::to_string(server.port()), "X-Trace:  1 ", "X-Dup: a",
                                 "X-Dup: b", "X-Empty:", "User-Agent: " + std::string(http_exec::default_user_agent), "Accept: */*",
                                 "Accept-Encoding: gzip", "Content-Length: 5"));
}

TEST(ExecuteRequest, TheLongestUrlIsSentAndNoLongerRedirectTarget) {
  TestServer server([](const ReceivedRequest& req) {
    // "/far…" redirects to itself with a query of 60 kB that is 540 kB percent-encoded.
    if (req.request_line().starts_with("GET /far") && req.request_line().find('?') == std::string::npos) {
      // The Location is relative, so the redirect target keeps the 500,000-character path and adds
      // the encoded query, which takes it past the limit even though the first URL fits.
      return Reply{answer(302, "Found", "", "Location: ?" + std::string(60'000, '\xff') + "\r\n")};
    }
    // The answer body is the length of the request line, so the test can check exactly what path
    // was sent.
    return Reply{answer(200, "OK", std::to_string(req.request_line().size()))};
  });
  const std::string base = server.url("/");
  // path_length is one more than the longest allowed path, so path_length - 1 'a's make the URL
  // exactly url_length_limit long.
  const std::size_t path_length = http_exec::url_length_limit - base.size() + 1;
  const auto longest = execute_now(request("GET", base + std::string(path_length - 1, 'a')), isolated());
  ASSERT_TRUE(longest.ok()) << longest.error.substr(0, 200);
  // The request line is "GET ", then the path "/" plus path_length - 1 'a's (path_length
  // characters in all), then " HTTP/1.1". That is path_length plus the 13 characters of "GET
  // HTTP/1.1".
  EXPECT_EQ(body_of(*longest.response), std::to_string(path_length + std::string_view("GET  HTTP/1.1").size()));
  EXPECT_EQ(execute_now(request("GET", server.url("/far" + std::string(500'000, 'a'))), isolated()).error,
            "The URL is too long to be sent (more than 1000000 characters)");
}

TEST(ExecuteRequest, CallerFieldsReplaceTheDefaults) {
  TestServer server(always(answer(200, "OK")));
  // Names are matched ignoring case and the spaces around them. The caller's value, even an empty
  // one, replaces the default.
  for (const char* name : {"user-agent", "USER-AGENT", " User-Agent "}) {
    HttpRequest r = request("GET", server.url());
    r.headers = {{name, ""}, {"Accept", "application/json"}, {"Accept-Encoding", "identity"}};
    ASSERT_TRUE(execute_now(r, isolated()).ok());
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.field("accept"), "application/json") << name;
    EXPECT_EQ(sent.field("accept-encoding"), "identity") << name;
    EXPECT_EQ(sent.field("user-agent"), "") << name;
    int accepts = 0;
    // "Accept-Encoding:" does not start with "Accept:", so this counts only true Accept lines; a
    // default sent as well as the caller's would make it two.
    for (const auto& line : sent.field_lines()) accepts += line.starts_with("Accept:");
    EXPECT_EQ(accepts, 1);
  }
}

TEST(ExecuteRequest, BodiesGoOutWithoutAddedContentFields) {
  TestServer server(always(answer(200, "OK")));
  const std::string big(3 * 1024 * 1024, 'x');  // large enough that curl would ask for 100-continue
  HttpRequest r = request("PUT", server.url());
  r.body_base64 = common::base64_encode(big);
  ASSERT_TRUE(execute_now(r, isolated()).ok());
  auto sent = server.requests().back();
  // The whole 3 MiB body arrives, with no Content-Type or Expect added.
  EXPECT_EQ(sent.body, big);
  EXPECT_EQ(sent.field("content-type"), std::nullopt);
  EXPECT_EQ(sent.field("expect"), std::nullopt);

  // No body: GET carries none; POST, PUT and PATCH say they have none, and nothing about its type.
  ASSERT_TRUE(execute_now(request("GET", server.url()), isolated()).ok());
  // GET with no body sends no length field, while POST, PUT and PATCH send a length of 0.
  EXPECT_EQ(server.requests().back().field("content-length"), std::nullopt);
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    ASSERT_TRUE(execute_now(request(method, server.url()), isolated()).ok());
    EXPECT_EQ(server.requests().back().field("content-length"), "0") << method;
    EXPECT_EQ(server.requests().back().field("content-type"), std::nullopt) << method;
    EXPECT_EQ(server.requests().back().field("expect"), std::nullopt) << method;
  }
  HttpRequest typed = request("POST", server.url());
  typed.headers = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(execute_now(typed, isolated()).ok());
  // A Content-Type the caller gives is passed through unchanged.
  EXPECT_EQ(server.requests().back().field("content-type"), "application/json");
}

TEST(ExecuteResponse, StatusTexts) {
  const std::pair<int, std::string> cases[] = {
      {200, "200 OK"}, {203, "203 Non Authoritative Information"}, {418, "418 I'm a teapot"}, {599, "599"},
      {204, "204 No Content"}};
  // The text is built from the code and its standard reason phrase, never the server's own
  // wording. A code with no known phrase, such as 599, gives the number alone.
  for (const auto& [code, text] : cases) {
    TestServer server(always(answer(code, "Whatever The Server Says")));
    const auto result = execute_now(request("GET", server.url()), isolated());
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.response->status_code, code);
    EXPECT_EQ(result.response->status, text);
  }
}

TEST(ExecuteResponse, HeadersAreLowerCasedGroupedAndRepaired) {
  TestServer server(always(answer(200, "OK", "hi",
                                  "Set-Cookie: a=1\r\n"
                                  "X-Bytes: ok\xff\xfe!\r\n"
                                  "Set-Cookie: b=2\r\n"
                                  "X-Folded: one\r\n two\r\n")));
  const auto result = execute_now(request("GET", server.url()), isolated());
  ASSERT_TRUE(result.ok()) << result.error;
  // Names are lower-cased, and fields with the same name are grouped where the name first appears,
  // so b=2 moves up. Each invalid byte becomes U+FFFD (EF BF BD), and a folded line is joined with
  // one space.
  EXPECT_THAT(result.response->headers,
              ElementsAre(HttpHeader{"set-cookie", "a=1"}, HttpHeader{"set-cookie", "b=2"},
                          HttpHeader{"x-bytes", "ok\xEF\xBF\xBD\xEF\xBF\xBD!"}, HttpHeader{"x-folded", "one two"},
                          HttpHeader{"content-length", "2"}));
  EXPECT_EQ(body_of(*result.response), "hi");
  EXPECT_FALSE(result.response->truncated);
}

TEST(ExecuteResponse, ChunkedBodiesWithoutTheirTrailers) {
  TestServer server(always("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                           "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 11\r\n\r\n"));
  const auto result = execute_now(request("GET", server.url()), isolated());
  ASSERT_TRUE(result.ok()) << result.error;
  // The chunks are joined, and the trailer X-Sum is added neither to the body nor to the headers.
  EXPECT_EQ(body_of(*result.response), "hello world");
  EXPECT_THAT(result.response->headers,
              ElementsAre(HttpHeader{"transfer-encoding", "chunked"}, HttpHeader{"trailer", "X-Sum"}));
}

TEST(ExecuteResponse, BodyIsCutAtTheCap) {
  const std::size_t cap = http_exec::body_cap;
  struct Case {
    std::size_t size;
    bool gzip;
    bool truncated;
  };
  // A body of exactly the cap is whole, one byte more is cut, a gzip body that decodes past the
  // cap is cut, and one that decodes to exactly the cap is whole.
  const Case cases[] = {{cap, false, false}, {cap + 1, false, true}, {cap + 4096, true, true}, {cap, true, false}};
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    // The repeating 23-letter pattern makes a cut or shift at the wrong offset show up in the
    // comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    const std::string wire = c.gzip ? gzip(body) : body;
    TestServer server(always(answer(200, "OK", wire, c.gzip ? "Content-Encoding: gzip\r\n" : "")));
    const auto result = execute_now(request("GET", server.url()), isolated());
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.response->truncated, c.truncated) << c.size;
    const std::string got = body_of(*result.response);
    ASSERT_EQ(got.size(), std::min(c.size, cap));
    // Comparing as a bool keeps a failure from printing megabytes of body.
    EXPECT_TRUE(got == std::string_view(body).substr(0, cap)) << c.size;
  }
}

TEST(ExecuteResponse, GzipBodiesAreDecodedOrRejected) {
  const std::string text = "{\"hello\":\"world\"}";
  struct Case {
    std::string name;
    std::string wire;
    std::string fields;
    std::string body_or_error;
    bool ok;
  };
  const std::string packed = gzip(text);
  std::string corrupt = packed;
  // Flipping bits in the middle corrupts the compressed data.
  corrupt[corrupt.size() / 2] ^= 0x55;
  const Case cases[] = {
      {"gzip", packed, "Content-Encoding: gzip\r\n", text, true},
      {"two members", packed + gzip("!"), "Content-Encoding: GZIP\r\n", text + "!", true},
      {"other coding kept", packed, "Content-Encoding: br\r\n", packed, true},
      {"corrupt", corrupt, "Content-Encoding: gzip\r\n", "error decoding response body", false},
      {"cut short", packed.substr(0, packed.size() - 4), "Content-Encoding: gzip\r\n",
       "error decoding response body", false},
  };
  for (const auto& c : cases) {
    TestServer server(always(answer(200, "OK", c.wire, c.fields + "X-After: 1\r\n")));
    const auto result = execute_now(request("GET", server.url()), isolated());
    ASSERT_EQ(result.ok(), c.ok) << c.name << ": " << result.error;
    if (!c.ok) {
      EXPECT_EQ(result.error, c.body_or_error) << c.name;
      continue;
    }
    EXPECT_EQ(body_of(*result.response), c.body_or_error) << c.name;
    bool has_coding_fields = false;
    for (const auto& h : result.response->headers) {
      has_coding_fields = has_coding_fields || h.name == "content-encoding" || h.name == "content-length";
    }
    // Once gzip is decoded, its Content-Encoding and Content-Length no longer describe the body
    // and are dropped; they stay only when the body is kept as sent.
    EXPECT_EQ(has_coding_fields, c.name == "other coding kept") << c.name;
  }
}

TEST(ExecuteResponse, HeadAnswersAndInterimAnswers) {
  TestServer head_server(always("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Encoding: gzip\r\n\r\n"));
  // A lower-case HEAD is accepted, and no body is read even though the answer announces 1000
  // bytes.
  const auto head = execute_now(request("head", head_server.url()), isolated());
  ASSERT_TRUE(head.ok()) << head.error;
  EXPECT_EQ(head.response->body_base64, "");
  // Both fields stay, Content-Encoding included, since no body was decoded.
  EXPECT_EQ(head.response->headers.size(), 2u);

  // The 100 Continue answer and its X-Interim field are skipped; only the final answer's status
  // and fields are returned.
  TestServer interim(always("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + answer(201, "Created", "done")));
  const auto result = execute_now(request("POST", interim.url()), isolated());
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response->status, "201 Created");
  EXPECT_THAT(result.response->headers, ElementsAre(HttpHeader{"content-length", "4"}));
}

}  // namespace
}  // namespace ombrelan::test
