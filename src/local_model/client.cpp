/*
 * Performs one libcurl request per call to a model server on this computer and turns the reply
 * into an Exchange of status and body, then reads that body as JSON. send sets up a fresh easy
 * handle whose callbacks fill one Transfer record: on_connected notes that a connection opened,
 * on_head_line tracks whether the final head finished, and on_body collects the body up to
 * answer_limit. After curl_easy_perform these flags, together with the curl result code, decide
 * which error text describe gives. read_json, at_pointer and completion_text then work on the
 * parsed body.
 */
#include "local_model/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "common/json.h"
#include "common/status_text.h"
#include "http_exec/crypto_provider.h"
#include "http_exec/error.h"
#include "lib/call.h"
#include "local_model/base_url.h"

namespace ombrelan::local_model {

namespace {

using lib::CommandError;

// Lets unique_ptr release the curl handle on every exit from send, including the throws.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Frees the whole list from its head, which is why only the newest head is owned.
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Shared by the callbacks of one send call through curl's user pointers; it lives on send's stack,
// so it outlives curl_easy_perform.
struct Transfer {
  std::string body;
  bool connected = false;  // the request went out on an open connection
  bool head_ended = false;  // the blank line that ends the answer's head has arrived
  // Set when the body would pass answer_limit; the refused write makes curl end with a write
  // error, so send checks this flag first.
  bool too_large = false;
};

// Notes where the answer's head ends: the client takes a head cut short by a closed connection as a
// whole one, and a head of an interim (1xx) answer may come before the final one.
std::size_t on_head_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A new status line starts a new head, so the blank line of an interim head does not count for
  // the final answer.
  if (line.starts_with("HTTP/")) transfer.head_ended = false;
  // curl passes each head line with its line ending, so the empty line arrives as just "\r\n" or
  // "\n".
  if (line == "\r\n" || line == "\n") transfer.head_ended = true;
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Example: with 262,100 bytes kept, a 100-byte chunk would make 262,200 > 262,144, so the whole
  // chunk is dropped and too_large set.
  if (transfer.body.size() + n > answer_limit) {
    transfer.too_large = true;
    return 0;  // ends the transfer: nothing past the limit is kept
  }
  transfer.body.append(data, n);
  return n;
}

// Called by curl once a connection is open, just before the request is sent; the address and port
// arguments are unused.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// The connection broke while the request was going out or the answer coming in: the server closed or
// reset it before answering, or before the whole body had arrived.
bool connection_lost(CURLcode rc) {
  // CURLE_PARTIAL_FILE covers a body shorter than its declared length.
  return rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE;
}

// The text reported for a failed exchange.
std::string describe(CURL* curl, CURLcode rc, const Transfer& transfer, const common::Url& base,
                     std::string_view path) {
  if (rc == CURLE_OPERATION_TIMEDOUT) return "The local model took too long to answer.";
  // A failure before any connection opened, or a broken connection, gets the text for a server
  // that is not running.
  if (!transfer.connected || connection_lost(rc)) {
    return "Could not reach the local model. Is Ollama or LM Studio running?";
  }
  // Reached for the remaining curl errors on an opened connection; a recorded response code shows
  // the head was read.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) return http_exec::HttpError(http_exec::HttpError::Kind::decode).text();  // a body coded wrongly
  common::Url shown = base;  // error texts never carry credentials
  shown.set_username("");
  shown.set_password("");
  // The endpoint text is built from the copy without user name and password.
  return http_exec::HttpError(http_exec::HttpError::Kind::request, endpoint(shown, path)).text();
}

}  // namespace

Exchange send(const common::Url& base, std::string_view path, const std::string* json_body,
              const ClientOptions& options) {
  http_exec::install_crypto_provider();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw CommandError("Could not create the HTTP client: builder error");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Content-Type and the empty Expect: header go only with a body; the empty Expect: stops curl
  // from sending Expect: 100-continue and waiting before the POST body.
  for (const char* line : {"Accept: */*", json_body ? "Content-Type: application/json" : nullptr,
                           json_body ? "Expect:" : nullptr}) {
    if (line == nullptr) continue;
    // curl_slist_append returns the list's head, or null on failure; the earlier list is then
    // still owned by `headers` and freed on the throw.
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown == nullptr) throw CommandError("Could not create the HTTP client: builder error");
    (void)headers.release();  // `grown` owns the earlier nodes
    headers.reset(grown);
  }

  Transfer transfer;
  const std::string url = endpoint(base, path);
  // A zero or negative limit becomes 1 ms, since curl takes 0 as no time limit.
  const long limit_ms = static_cast<long>(std::max<std::int64_t>(options.time_limit.count(), 1));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Restricts the request to the two schemes local_base_url accepts.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Without redirects a 3xx answer comes back as it is, and the request never goes to another
  // host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  // The server is on this computer: a proxy from the environment would only carry the prompt elsewhere.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // "localhost" means the loopback addresses, whatever the resolver's files or a name server say.
  std::unique_ptr<curl_slist, SlistDeleter> pinned;
  if (base.hostname() == "localhost") {
    const std::string entry = "localhost:" + std::to_string(base.port_or_default().value_or(80)) + ":127.0.0.1,[::1]";
    pinned.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!pinned) throw CommandError("Could not create the HTTP client: builder error");
    curl_easy_setopt(h, CURLOPT_RESOLVE, pinned.get());
  }
  // curl asks for gzip and decodes it; a body that fails to decode ends perform with an error that
  // describe reports.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_head_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  if (json_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps only the pointer, so *json_body must live until curl_easy_perform returns; the
    // explicit size means the length does not depend on a terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  // Checked before the result code, because the refused write also ends perform with an error that
  // describe would otherwise report.
  if (transfer.too_large) throw CommandError("The local model's answer is too large.");
  if (rc != CURLE_OK) throw CommandError(describe(h, rc, transfer, base, path));
  // A connection closed before the blank line that ends the head is treated as a lost connection.
  if (!transfer.head_ended) throw CommandError(describe(h, CURLE_GOT_NOTHING, transfer, base, path));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Clamping keeps whatever code curl reports within three digits before narrowing to uint16_t.
  return Exchange{static_cast<std::uint16_t>(std::clamp(status, 0L, 999L)), std::move(transfer.body)};
}

std::string status_words(std::uint16_t status) {
  const std::string_view phrase = common::reason_phrase(status);
  // Example: for a status whose reason_phrase is empty, 599 gives "599 <unknown status code>".
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

// Walks the tokens from the root; a missing member, an out-of-range index or a scalar reached
// before the tokens run out gives nullptr, and no tokens gives the value itself.
const nlohmann::ordered_json* at_pointer(const nlohmann::ordered_json& value, std::initializer_list<std::string_view> tokens) {
  const nlohmann::ordered_json* at = &value;
  for (const std::string_view token : tokens) {
    if (at->is_object()) {
      const auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An index is decimal digits without a leading zero.
      std::size_t index = 0;
      // Example: "0" is index 0, while "01" and "" are refused.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // "+1" and "-1" fail in from_chars, an index too large for size_t gives out of range, and
      // trailing non-digits leave `end` short of the token's end.
      if (ec != std::errc() || end != token.data() + token.size() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

nlohmann::ordered_json read_json(const Exchange& exchange) {
  common::ParsedJson parsed = common::parse_json(exchange.body);
  // A body that does not parse is reported the same way for any status.
  if (parsed.outcome == common::ParsedJson::Outcome::invalid) {
    throw CommandError("The local model answered " + status_words(exchange.status) +
                       " with something that is not JSON.");
  }
  if (parsed.outcome == common::ParsedJson::Outcome::too_deep) {
    throw CommandError("The local model answered " + status_words(exchange.status) + " with JSON nested more than " +
                       std::to_string(common::max_json_depth) + " levels deep.");
  }
  nlohmann::ordered_json value = std::move(parsed.value);
  // Only 2xx returns; any other status throws even when its body is valid JSON.
  if (exchange.status >= 200 && exchange.status <= 299) return value;
  // Example: 404 with {"error":{"message":"no such model"}} gives "The local model answered 404
  // Not Found: no such model"; a string "error" is the second choice.
  const nlohmann::ordered_json* found = at_pointer(value, {"error", "message"});
  if (found == nullptr) found = at_pointer(value, {"error"});
  const std::string message = found != nullptr && found->is_string() ? found->get<std::string>() : "request failed";
  throw CommandError("The local model answered " + status_words(exchange.status) + ": " + message);
}

std::string completion_text(const nlohmann::ordered_json& answer) {
  // Only the first choice is read; "0" is taken by at_pointer as an array index.
  const nlohmann::ordered_json* content = at_pointer(answer, {"choices", "0", "message", "content"});
  if (content == nullptr || !content->is_string()) throw CommandError("The local model's answer has no message.");
  return content->get<std::string>();
}

}  // namespace ombrelan::local_model
