#include "http_exec/execute.h"

#include <curl/curl.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/quote.h"
#include "common/status_text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "http_exec/body_sink.h"
#include "http_exec/crypto_provider.h"
#include "http_exec/curl_client.h"
#include "http_exec/error.h"
#include "http_exec/header_text.h"
#include "lib/answer_room.h"

namespace ombrelan::http_exec {

namespace {

using Clock = std::chrono::steady_clock;
using common::Url;

// Longer limits are cut to this, far beyond any wait a user means, so the deadline cannot overflow.
constexpr std::uint64_t longest_timeout_ms = 10ull * 365 * 24 * 3600 * 1000;

ExecuteResult fail(std::string text) { return ExecuteResult{std::nullopt, std::move(text), lib::AnswerText()}; }

// The URL as error texts show it: without user name and password.
std::string url_for_text(const Url& url) {
  Url shown = url;
  shown.set_username("");
  shown.set_password("");
  return shown.href();
}

// The URL as curl sends it: the fragment stays with the client.
std::string url_for_curl(const Url& url) {
  Url target = url;
  target.set_hash("");
  std::string href = target.href();
  if (!href.empty() && href.back() == '#') href.pop_back();
  return href;
}

// Whether `url` is longer than a request can carry as it is sent.
bool too_long(const Url& url) { return url_for_curl(url).size() > url_length_limit; }

std::string url_too_long_text() {
  return "The URL is too long to be sent (more than " + std::to_string(url_length_limit) + " characters)";
}

bool is_followed_status(std::uint16_t code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// One request of the call (the first one, or one redirect target) and what came back.
struct Hop {
  Url url;
  std::string method;
  const std::string* body = nullptr;  // nullptr: no body
  bool may_follow = false;            // a redirect answer ends the hop with `next` set

  // Filled while receiving.
  std::uint16_t status = 0;
  std::vector<HttpHeader> raw_headers;  // lower-case names, values as bytes, in arrival order
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  bool head_done = false;
  bool connected = false;
  bool gzip = false;
  std::optional<Url> next;  // the redirect target, when the answer is one to follow
  bool stopped_for_redirect = false;
  bool stopped_full = false;
  bool stopped_corrupt = false;
  bool stopped_unkept = false;  // the answer room could not keep the body's text
  BodySink* sink = nullptr;
};

Hop make_hop(Url url, std::string method, const std::string* body, bool may_follow, BodySink& sink) {
  Hop hop;
  hop.url = std::move(url);
  hop.method = std::move(method);
  hop.body = body;
  hop.may_follow = may_follow;
  hop.sink = &sink;
  return hop;
}

const HttpHeader* find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// Called at the end of a response head: decides about redirects and the body's coding.
void head_finished(Hop& hop) {
  if (hop.status >= 100 && hop.status < 200 && hop.status != 101) {
    hop.raw_headers.clear();  // an interim answer; the real one follows
    hop.status = 0;
    return;
  }
  hop.head_done = true;
  if (hop.may_follow && is_followed_status(hop.status)) {
    // An empty Location names no target: the redirect answer is the answer.
    if (const HttpHeader* location = find_header(hop.raw_headers, "location"); location && !location->value.empty()) {
      auto parsed = common::parse_url(common::utf8_lossy(location->value), hop.url);
      if (parsed.url && (parsed.url->scheme() == "http" || parsed.url->scheme() == "https")) {
        hop.next = std::move(parsed.url);
        return;
      }
    }
  }
  const bool no_body = hop.method == "HEAD" || hop.status == 204 || hop.status == 304;
  int codings = 0;
  bool gzip = false;
  for (const auto& h : hop.raw_headers) {
    if (h.name != "content-encoding") continue;
    ++codings;
    const std::string coding = ascii_lower(trim_ows(h.value));
    gzip = coding == "gzip" || coding == "x-gzip";
  }
  hop.gzip = !no_body && codings == 1 && gzip;
  if (hop.gzip) {
    hop.sink->expect_gzip();
  } else if (const HttpHeader* length = find_header(hop.raw_headers, "content-length")) {
    if (const auto announced = parse_content_length(length->value)) hop.sink->announce(*announced);
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  hop.head_bytes += n;
  if (hop.head_bytes > response_head_cap) {
    hop.head_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  if (hop.head_done) return n;  // trailer fields after a chunked body are not part of the answer
  if (line.starts_with("HTTP/")) {
    hop.raw_headers.clear();
    hop.status = parse_status_line(line);
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    head_finished(hop);
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous field's value.
    if (!hop.raw_headers.empty()) {
      std::string& value = hop.raw_headers.back().value;
      value += ' ';
      value += trim_ows(line);
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // not a field; ignored
  hop.raw_headers.push_back(
      {ascii_lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

// Notes how taking in received bytes went; false when the transfer is to stop.
bool goes_on(Hop& hop, BodySink::State state) {
  hop.stopped_full = hop.stopped_full || state == BodySink::State::full;
  hop.stopped_corrupt = hop.stopped_corrupt || state == BodySink::State::corrupt;
  hop.stopped_unkept = hop.stopped_unkept || state == BodySink::State::unkept;
  return !hop.stopped_full && !hop.stopped_corrupt && !hop.stopped_unkept;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop.next) {
    hop.stopped_for_redirect = true;  // the body of a redirect is not wanted
    return 0;
  }
  if (hop.stopped_full || hop.stopped_corrupt || hop.stopped_unkept) return 0;
  return goes_on(hop, hop.sink->feed({data, n})) ? n : 0;
}

int on_connected(void* user, char*, char*, int, int) {
  static_cast<Hop*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Adds one line to a curl header list; false when out of memory.
bool append(Slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();  // `grown` now owns the old nodes
  list.reset(grown);
  return true;
}

struct Settings {
  const ExecuteOptions* options;
  bool skip_tls_verification;
  std::vector<HttpHeader> headers;  // trimmed names, validated, defaults appended
};

// Runs one hop on `curl` with `client`, ending it at `deadline`. Gives an error, or nullopt when an
// answer head (and body) came back.
asio::awaitable<std::optional<HttpError>> transfer(CurlClient& client, CURL* curl, Hop& hop, const Settings& settings,
                                                   const std::string& proxy, Clock::time_point deadline) {
  const std::string target = url_for_curl(hop.url);
  const auto url_text = url_for_text(hop.url);
  // The system's trust store, read once for every call, when this hop checks a certificate with it.
  X509_STORE* trust = nullptr;
  const ExecuteOptions& options = *settings.options;
  if (options.trust_store != nullptr && !settings.skip_tls_verification && options.ca_file.empty() &&
      hop.url.scheme() == "https") {
    trust = co_await options.trust_store->get(deadline);
    if (trust == nullptr && Clock::now() >= deadline) co_return HttpError(HttpError::Kind::request, url_text, true);
  }
  curl_easy_reset(curl);  // the client keeps the open connection for the next hop

  Slist headers;
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& h : settings.headers) {
    const std::string name = ascii_lower(h.name);
    has_content_type = has_content_type || name == "content-type";
    has_expect = has_expect || name == "expect";
    // curl drops "Name:" with nothing after the colon; "Name;" sends the field with an empty value.
    const std::string line = trim_ows(h.value).empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!append(headers, line.c_str())) co_return HttpError(HttpError::Kind::builder);
  }
  const bool sends_body = hop.body != nullptr;
  // A POST, PUT or PATCH without a body still says so with "Content-Length: 0".
  const bool announces_empty = !sends_body && (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH");
  if (sends_body || announces_empty) {
    // No form content type and no 100-continue round trip unless the caller asked for them.
    for (const char* line : {has_content_type ? nullptr : "Content-Type:", has_expect ? nullptr : "Expect:"}) {
      if (line != nullptr && !append(headers, line)) co_return HttpError(HttpError::Kind::builder);
    }
  }

  // curl's own limit too, for what it does without the client (a name lookup on its own thread); the
  // client ends the transfer at the deadline in any case.
  const auto remaining_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const long timeout = static_cast<long>(std::max<std::int64_t>(remaining_ms, 1));
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A name lookup cut short by the time limit is left to finish on its own thread, rather than
  // waited for on the runtime's.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  // curl connects to localhost and *.localhost itself, but hands "localhost." to the system's resolver,
  // which may not know it: every localhost name connects the way "localhost" does.
  Slist localhost;
  if (is_localhost_name(hop.url) && !append(localhost, "::localhost:")) {
    co_return HttpError(HttpError::Kind::builder);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, localhost.get());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &hop);
  if (settings.skip_tls_verification) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!settings.options->ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings.options->ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, settings.options->ca_file.c_str());
  } else if (trust != nullptr) {
    TrustStore::use(curl, trust);
  }

  if (hop.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !sends_body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  static const std::string empty;
  if (sends_body || announces_empty) {
    const std::string& body = sends_body ? *hop.body : empty;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  const CURLcode rc = co_await client.perform(curl, deadline);
  if (rc == CURLE_OK) {
    if (hop.stopped_corrupt || (!hop.stopped_full && hop.sink->finish() == BodySink::State::corrupt)) {
      co_return HttpError(HttpError::Kind::decode);
    }
    co_return std::nullopt;
  }
  if (rc == CURLE_WRITE_ERROR && (hop.stopped_for_redirect || hop.stopped_full)) co_return std::nullopt;
  if (rc == CURLE_WRITE_ERROR && hop.stopped_corrupt) co_return HttpError(HttpError::Kind::decode);
  // (A body whose text could not be kept fails with the sink's own text, execute says.)
  if (rc == CURLE_WRITE_ERROR && hop.stopped_unkept) co_return HttpError(HttpError::Kind::body);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    co_return HttpError(hop.head_done ? HttpError::Kind::decode : HttpError::Kind::request,
                        hop.head_done ? std::nullopt : std::optional(url_text), true);
  }
  if (hop.head_too_large || !hop.head_done) {
    co_return HttpError(HttpError::Kind::request, url_text, false, !hop.connected);
  }
  // The server closed the connection (or it broke) before the whole body came.
  if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) co_return HttpError(HttpError::Kind::closed);
  co_return HttpError(HttpError::Kind::decode);
}

// The answer's fields as the result lists them: grouped by name in the order each name first
// appeared, values in arrival order, invalid UTF-8 replaced. A decoded body loses the fields that
// described its coded form.
std::vector<HttpHeader> group_headers(const std::vector<HttpHeader>& raw, bool decoded_gzip) {
  std::vector<std::string_view> names;
  std::unordered_map<std::string_view, std::vector<std::size_t>> values;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& name = raw[i].name;
    if (decoded_gzip && (name == "content-encoding" || name == "content-length")) continue;
    auto [slot, added] = values.try_emplace(name);
    if (added) names.push_back(name);
    slot->second.push_back(i);
  }
  std::vector<HttpHeader> out;
  out.reserve(raw.size());
  for (const auto name : names) {
    for (const std::size_t i : values[name]) out.push_back({raw[i].name, common::utf8_lossy(raw[i].value)});
  }
  return out;
}

}  // namespace

asio::awaitable<ExecuteResult> execute(HttpRequest request, ExecuteOptions options) {
  install_crypto_provider();

  const std::string method = ascii_upper(trim_white_space(request.method));
  if (!is_token(method)) co_return fail("Unsupported HTTP method " + common::quote(request.method));

  // A URL that cannot be sent is refused before it is parsed whole; one that grows beyond what can be
  // sent as it is written out (percent-encoding) after.
  const std::string_view url_text = trim_white_space(request.url);
  if (url_text.size() > url_length_limit) co_return fail(url_too_long_text());
  auto parsed = common::parse_url(url_text);
  if (!parsed.url) co_return fail("Invalid URL: " + std::string(common::describe(parsed.error)));
  Url url = std::move(*parsed.url);
  if (url.scheme() != "http" && url.scheme() != "https") {
    co_return fail("Only http and https URLs can be sent, not " + url.protocol());
  }
  if (too_long(url)) co_return fail(url_too_long_text());

  const std::uint64_t timeout_ms =
      std::min(request.timeout_ms == 0 ? default_timeout_ms : request.timeout_ms, longest_timeout_ms);

  const EnvLookup env = options.env ? options.env : EnvLookup([](const char* name) { return std::getenv(name); });
  // The handle outlives the client, which takes it out of its multi handle when it goes.
  CurlHandle curl(curl_easy_init());
  if (!curl) co_return fail("Could not create the HTTP client: builder error");
  CurlClient client(co_await asio::this_coro::executor);
  const auto proxy_for = [&env](const Url& target) -> std::optional<std::string> {
    ProxyChoice choice = choose_proxy(target, env);
    if (!choice.bad_variable.empty()) return std::nullopt;
    return choice.proxy.value_or("");
  };
  std::optional<std::string> proxy = proxy_for(url);
  if (!proxy) {
    co_return fail("Could not create the HTTP client: the proxy setting " + choose_proxy(url, env).bad_variable +
                   " is not a valid proxy URL");
  }

  auto body = common::base64_decode(request.body_base64);
  if (!body) co_return fail("The request body is not valid base64");

  Settings settings{&options, request.skip_tls_verification, {}};
  bool has_user_agent = false;
  bool has_accept = false;
  bool has_accept_encoding = false;
  for (const auto& header : request.headers) {
    std::string name(trim_white_space(header.name));
    if (name.empty()) continue;
    if (!is_token(name) || !is_field_value(header.value)) {
      co_return fail(describe_error(HttpError(HttpError::Kind::builder)));
    }
    const std::string lower = ascii_lower(name);
    has_user_agent = has_user_agent || lower == "user-agent";
    has_accept = has_accept || lower == "accept";
    has_accept_encoding = has_accept_encoding || lower == "accept-encoding";
    settings.headers.push_back({std::move(name), header.value});
  }
  if (!has_user_agent) settings.headers.push_back({"User-Agent", std::string(default_user_agent)});
  if (!has_accept) settings.headers.push_back({"Accept", "*/*"});
  if (!has_accept_encoding) settings.headers.push_back({"Accept-Encoding", "gzip"});

  lib::AnswerText text(options.answer_room);
  BodySink sink(body_cap, text);
  Hop hop = make_hop(std::move(url), method, body->empty() ? nullptr : &*body, !request.disable_redirects, sink);

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  for (int redirects = 0;; ++redirects) {
    if (Clock::now() >= deadline) {
      co_return fail(describe_error(HttpError(HttpError::Kind::request, url_for_text(hop.url), true)));
    }
    const std::optional<HttpError> error = co_await transfer(client, curl.get(), hop, settings, *proxy, deadline);
    if (error && !sink.failure().empty()) co_return fail(sink.failure());
    if (error) co_return fail(describe_error(*error));
    if (!hop.next) break;

    Url next = std::move(*hop.next);
    if (redirects == redirect_limit) {
      co_return fail(describe_error(HttpError(HttpError::Kind::redirect, url_for_text(next))));
    }
    if (too_long(next)) co_return fail(url_too_long_text());
    // 303 turns anything but HEAD into GET; 301 and 302 turn POST into GET. Either way the body and
    // the fields describing it go.
    if ((hop.status == 303 && hop.method != "HEAD") || ((hop.status == 301 || hop.status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body = nullptr;
      std::erase_if(settings.headers, [](const HttpHeader& h) { return ascii_lower(h.name).starts_with("content-"); });
    }
    // Credentials are for the origin they were given to.
    if (next.origin() != hop.url.origin()) {
      std::erase_if(settings.headers, [](const HttpHeader& h) {
        const std::string name = ascii_lower(h.name);
        return name == "authorization" || name == "proxy-authorization" || name == "cookie";
      });
    }
    proxy = proxy_for(next);
    if (!proxy) {
      co_return fail("Could not create the HTTP client: the proxy setting " + choose_proxy(next, env).bad_variable +
                     " is not a valid proxy URL");
    }
    hop = make_hop(std::move(next), hop.method, hop.body, true, sink);
  }

  HttpResponse response;
  response.status_code = hop.status;
  response.status = common::status_text(hop.status);
  response.headers = group_headers(hop.raw_headers, hop.gzip);
  response.truncated = sink.truncated();
  if (sink.end_text() == BodySink::State::unkept) co_return fail(sink.failure());
  response.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  ExecuteResult result{std::move(response), {}, lib::AnswerText(options.answer_room)};
  // With a room, the body's text stays there, to be written from it; without, it is the response's.
  if (options.answer_room != nullptr) {
    result.body_text = std::move(text);
  } else {
    result.response->body_base64 = text.take_memory_text();
  }
  co_return result;
}

}  // namespace ombrelan::http_exec
