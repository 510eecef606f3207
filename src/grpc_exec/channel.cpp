/*
 * Opens a gRPC connection over HTTP/2 with nghttp2, on a plain or TLS byte stream, and runs calls
 * on it one at a time. `connect` checks the target and the TLS server name, opens TCP, performs
 * the TLS handshake if asked, and then `Http2Channel::start` exchanges the HTTP/2 preface and
 * settings. `call` frames the request messages, submits the head, and pumps the session until the
 * stream closes or a local status ends it. The static nghttp2 callbacks fill the single shared
 * `call_` state (head, trailers, messages, reset code) and record why the connection ended in
 * `teardown_`. Since there is only one `call_`, callbacks ignore frames for any other stream, and
 * `start` must succeed before any call.
 */
#include "grpc_exec/channel.h"

#include "common/quote.h"
#include "grpc_exec/http2_status.h"
#include "grpc_exec/resolve.h"
#include "grpc_exec/target.h"
#include "grpc_exec/text.h"
#include "grpc_exec/tls.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace ombrelan::grpc_exec {
namespace {

using std::chrono::milliseconds;

// The largest response head or trailer block a call accepts.
constexpr std::size_t max_metadata_bytes = 1024 * 1024;
// Flow-control windows we offer the server.
constexpr std::int32_t stream_window = 16 * 1024 * 1024;
constexpr std::int32_t connection_window = 64 * 1024 * 1024;

// The visible ASCII of a GOAWAY's debug data, at most 200 bytes.
std::string printable(const std::uint8_t* data, std::size_t length) {
  std::string out;
  // Bytes outside 0x20..0x7E are dropped, and the loop stops once 200 characters have been kept,
  // so long debug data is cut short.
  for (std::size_t i = 0; i < length && out.size() < 200; ++i) {
    if (data[i] >= 0x20 && data[i] < 0x7F) out += static_cast<char>(data[i]);
  }
  return out;
}

// The "grpc-timeout" value: at most eight digits and a unit.
std::string grpc_timeout(std::uint64_t ms) {
  // Picks the finest unit whose value fits in eight digits, truncating: 123456789 ms is not below
  // 10^8, so it becomes "123456S".
  if (ms < 100000000) return std::to_string(ms) + "m";
  if (ms / 1000 < 100000000) return std::to_string(ms / 1000) + "S";
  if (ms / 60000 < 100000000) return std::to_string(ms / 60000) + "M";
  // Past the hour unit the value is capped at 99999999, so any larger timeout is sent as the
  // largest value that can be expressed.
  return std::to_string(std::min<std::uint64_t>(ms / 3600000, 99999999)) + "H";
}

// One HTTP/2 connection that carries one gRPC call at a time; the nghttp2 session gets `this` as
// user data so that the static callbacks can reach the channel.
class Http2Channel : public Channel {
 public:
  Http2Channel(std::unique_ptr<Stream> stream, std::string authority, bool tls)
      : stream_(std::move(stream)), authority_(std::move(authority)), scheme_(tls ? "https" : "http") {}
  // The session exists only once `start` has created it, so a channel whose start failed early has
  // nothing to free.
  ~Http2Channel() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // The HTTP/2 handshake: our preface and settings out, the server's settings in.
  std::string start(Clock::time_point deadline) {
    // Each callback below feeds `call_`, `settings_received_`, `teardown_` or `library_error_`;
    // without them the session would parse frames but nothing would reach the call.
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, on_frame_not_send);
    nghttp2_session_callbacks_set_error_callback2(callbacks, on_library_error);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // A value of 0 keeps nghttp2 sending WINDOW_UPDATE on its own as data is consumed, so the
    // large windows below keep refilling.
    nghttp2_option_set_no_auto_window_update(option, 0);
    // Request metadata goes out as the user wrote it, up to the size we accept from servers; what is
    // too large for the server is for the server to say.
    nghttp2_option_set_max_send_header_block_length(option, max_metadata_bytes);
    // The option and callback objects are freed right after, whether creation succeeded or not; a
    // nonzero code is returned as the handshake error.
    const int rc = nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rc != 0) return nghttp2_strerror(rc);
    // Server push is turned off and each stream's window is raised to 16 MiB; stream 0 below
    // raises the whole connection's window to 64 MiB.
    const std::array<nghttp2_settings_entry, 2> settings{{{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                                          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window}}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
    // Waits for the server's own SETTINGS (not an ACK of ours); each pump sends what is due and
    // reads once, bounded by the connect deadline.
    while (!settings_received_) {
      if (std::string error = pump(deadline); !error.empty()) {
        // A server that does not speak HTTP/2 may answer the preface and close before all of it is
        // written; what it answered names the cause better than the failed write.
        if (teardown_.empty()) take_what_arrived();
        return teardown_.empty() ? error : teardown_;
      }
    }
    return "";
  }

  // Feeds the session what has already arrived, without waiting for more.
  void take_what_arrived() {
    // At most 16 reads, each with an immediate deadline; it stops at the first error, end of
    // stream, parse failure, or once a teardown cause has been recorded.
    for (int round = 0; round < 16 && teardown_.empty(); ++round) {
      std::string error;
      const auto n = stream_->read_some(read_buffer_.data(), read_buffer_.size(), Clock::now(), error);
      if (!n || *n == 0) return;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(read_buffer_.data()), *n) < 0) return;
    }
  }

  // A recorded connection error takes precedence; otherwise a session that wants neither to read
  // nor to write has ended, and the recorded cause is named if there is one.
  std::string ready() override {
    if (!connection_error_.empty()) return "transport error: " + connection_error_;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      return "transport error: " + closed_text("connection closed");
    }
    return "";
  }

  CallResult call(CallSetup& setup) override {
    // Resetting `call_` first drops anything left over from the previous call before new frames
    // can arrive.
    call_ = Call{};
    call_.setup = &setup;
    // Each message gets the gRPC length prefix: a zero flag byte (not compressed) and a 4-byte
    // big-endian length, so a 300-byte message starts with 00 00 00 01 2C.
    for (const auto& message : setup.messages) {
      const auto size = static_cast<std::uint32_t>(message.size());
      call_.body += '\0';
      for (int shift = 24; shift >= 0; shift -= 8) call_.body += static_cast<char>((size >> shift) & 0xFF);
      call_.body += message;
    }
    // The framed bytes now live in `call_.body`, which `read_body` hands out piece by piece.
    setup.messages.clear();
    CallResult result;

    std::vector<std::pair<std::string, std::string>> fields{
        {":method", "POST"}, {":scheme", scheme_}, {":path", setup.path}, {":authority", authority_},
        {"te", "trailers"}, {"content-type", "application/grpc"}, {"grpc-accept-encoding", "identity"}};
    if (setup.timeout_ms) fields.emplace_back("grpc-timeout", grpc_timeout(*setup.timeout_ms));
    // User metadata that would clash with fields the call sets itself, or with the server's status
    // fields, is dropped; a user "grpc-timeout" is kept only when no `timeout_ms` is set.
    for (const auto& [key, value] : setup.metadata) {
      if (key == "te" || key == "content-type" || key == "grpc-message" || key == "grpc-message-type" ||
          key == "grpc-status" || (key == "grpc-timeout" && setup.timeout_ms)) {
        continue;
      }
      fields.emplace_back(key, value);
    }
    // The name/value pairs point into `fields` without copies, so `fields` must stay alive while
    // nghttp2 sends the head; it lives until `call` returns.
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
    // A negative id is an nghttp2 error code: the request never went out, so it is reported as a
    // head error with unavailable.
    if (id < 0) {
      result.head_error = true;
      result.status = {code::unavailable, std::string("transport error: ") + nghttp2_strerror(id), {}};
      return result;
    }
    call_.stream_id = id;

    // Without an expiry the pump waits without limit; `passed` is never true in that case.
    const Clock::time_point deadline = setup.expires.value_or(Clock::time_point::max());
    const auto passed = [&](Clock::time_point at) { return setup.expires && at >= *setup.expires; };
    while (!call_.closed && !call_.local_status) {
      // Checked on every round: a server that always has more to send never lets a read wait.
      met_at_ = Clock::now();
      if (passed(met_at_)) return abandon(id);
      // After a connection error there is no more pumping; the block below turns that error into
      // the call's local status, which ends the loop.
      if (connection_error_.empty()) {
        if (std::string error = pump(deadline); !error.empty()) {
          // A timed-out read counts as expiry only when the call's limit has really passed;
          // otherwise it is kept as the connection error.
          if (error == timed_out && passed(Clock::now())) return abandon(id);
          connection_error_ = error;
        }
      }
      if (!connection_error_.empty() && !call_.closed) {
        Status lost{code::unavailable, "transport error: " + connection_error_, {}};
        if (!call_.head_done) {
          result.head_error = true;
        }
        call_.local_status = std::move(lost);
      }
    }
    // Whatever ended the call was met in this round: it came before the limit when what the server
    // sent was read before the limit passed, however long it then took to go through it.
    if (passed(met_at_)) return abandon(id);
    // When we ended the call ourselves and the stream is still open, it is cancelled and flushed
    // for up to 200 ms, ignoring write errors, so that the connection can serve the next call.
    if (call_.local_status && !call_.closed && connection_error_.empty()) {
      // We end the call (a bad message, the size limit, or only the first message wanted).
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      flush(Clock::now() + milliseconds(200));
    }

    // The status is chosen in this order: our own status, a status carried in the head alone, the
    // trailers, a reset, a stream that ended without a head, and finally a head without trailers.
    result.head = std::move(call_.head);
    result.message_count = call_.message_count;
    if (call_.local_status) {
      result.status = std::move(*call_.local_status);
    } else if (call_.head_only_status) {
      result.status = std::move(*call_.head_only_status);
      // A status carried in the head alone that is ok (a trailers-only success) keeps the head;
      // any other such status clears it and marks a head error.
      result.head_error = result.status.code != code::ok;
      if (result.head_error) result.head.clear();
    } else if (call_.trailers_done) {
      result.has_trailers = true;
      result.trailers = call_.trailers;
      result.status = status_from(call_.trailers);
    } else if (call_.reset_code != 0) {
      if (!call_.reset_by_library.empty()) {
        result.status = {code::internal, std::move(call_.reset_by_library), {}};
      } else if (call_.reset_code == NGHTTP2_REFUSED_STREAM && !teardown_.empty()) {
        result.status = {code::unavailable, "transport error: " + teardown_, {}};
      } else {
        result.status = status_from_reset(call_.reset_code);
      }
      result.head_error = !call_.head_done;
    } else if (!call_.head_done) {
      result.head_error = true;
      result.status = {code::unavailable, "transport error: the stream closed before a response", {}};
    } else {  // the stream ended after the head without trailers: no status, so no success
      result.status = {code::internal, std::string(no_status_text), {}};
    }

    // Clearing `call_` sets `setup` back to null, so frames arriving late for this stream are
    // ignored by every callback.
    call_ = Call{};
    return result;
  }

 private:
  // Per-call state shared between `call` and the callbacks; `setup` is null outside a call and
  // `stream_id` is -1 before the request is submitted.
  struct Call {
    CallSetup* setup = nullptr;
    std::int32_t stream_id = -1;
    std::string body;
    std::size_t body_sent = 0;
    bool head_done = false;
    bool in_trailers = false;
    bool trailers_done = false;
    std::string http_status;
    Metadata head;
    Metadata trailers;
    // Counts head and trailer fields together as name + value + 32 per field, checked against
    // `max_metadata_bytes`.
    std::size_t metadata_bytes = 0;
    std::optional<Status> head_only_status;
    std::optional<Status> local_status;
    std::string pending;  // received bytes of the message being read
    std::uint32_t pending_length = 0;
    bool pending_has_length = false;
    // The sum of the lengths announced by message prefixes, checked against the setup's
    // `max_answer` before the message body arrives.
    std::size_t received = 0;  // the message bytes announced so far
    std::size_t message_count = 0;
    bool closed = false;
    std::uint32_t reset_code = 0;
    std::string reset_by_library;  // why nghttp2 reset the stream itself (a protocol error of the server)
  };

  // Gives up the call at its local limit: the stream is reset (unless it has ended) and nothing of it
  // is kept.
  CallResult abandon(std::int32_t id) {
    if (!call_.closed && connection_error_.empty()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      flush(Clock::now() + milliseconds(100));
    }
    call_ = Call{};
    return expired_result();
  }

  static CallResult expired_result() {
    CallResult result;
    result.expired = true;
    return result;
  }

  // What to say when the connection has ended: the recorded cause, else `fallback`.
  std::string closed_text(const char* fallback) const { return teardown_.empty() ? std::string(fallback) : teardown_; }

  // Only the first cause is kept, so a later, vaguer one (such as our own GOAWAY) cannot hide why
  // the connection ended.
  void note_teardown(std::string cause) {
    if (teardown_.empty()) teardown_ = std::move(cause);
  }

  // Writes what the session has to send. "" or the reason.
  std::string flush(Clock::time_point deadline) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return nghttp2_strerror(static_cast<int>(n));
      if (n == 0) return "";
      if (std::string error = stream_->write_all({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)}, deadline);
          !error.empty()) {
        return error;
      }
    }
  }

  // One round: send what is due, then read what arrives. "" or the reason the connection is unusable.
  // `met_at_` is when what the round brought was met: when the read returned, else when the round
  // began.
  std::string pump(Clock::time_point deadline) {
    met_at_ = Clock::now();
    if (std::string error = flush(deadline); !error.empty()) {
      met_at_ = Clock::now();
      return error;
    }
    // Sending may have ended the call (a request nghttp2 could not send): nothing more to wait for.
    if (call_.setup != nullptr && (call_.closed || call_.local_status)) return "";
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      return closed_text("connection closed");
    }
    std::string error;
    const auto n = stream_->read_some(read_buffer_.data(), read_buffer_.size(), deadline, error);
    met_at_ = Clock::now();
    if (!n) return error;
    // A read of zero bytes means the peer closed the socket; the recorded cause is preferred over
    // the generic text.
    if (*n == 0) return closed_text("connection closed by the server");
    const ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(read_buffer_.data()), *n);
    if (used < 0) return std::string("h2 protocol error: ") + nghttp2_strerror(static_cast<int>(used));
    // After a GOAWAY with an error, our pending frames are still flushed, then the teardown cause
    // is returned as the connection error even when the socket stays open.
    if (goaway_error_) {
      (void)flush(deadline);
      return teardown_;
    }
    return flush(deadline);
  }

  // The first status wins, so a later problem cannot overwrite the reason the call was first
  // ended.
  void end_call(Status status) {
    if (!call_.local_status) call_.local_status = std::move(status);
  }

  // Splits received DATA into gRPC messages.
  void take_data(const std::uint8_t* data, std::size_t length) {
    CallSetup& setup = *call_.setup;
    while (length > 0 && !call_.local_status) {
      if (!call_.pending_has_length) {
        const std::size_t need = 5 - call_.pending.size();
        const std::size_t take = std::min(need, length);
        call_.pending.append(reinterpret_cast<const char*>(data), take);
        data += take;
        length -= take;
        if (call_.pending.size() < 5) return;
        const auto* prefix = reinterpret_cast<const unsigned char*>(call_.pending.data());
        // A nonzero flag byte marks a compressed message; only "identity" was offered, so the call
        // ends with internal.
        if (prefix[0] != 0) {
          end_call({code::internal, "received a compressed message, but no compression was asked for", {}});
          return;
        }
        call_.pending_length = (std::uint32_t{prefix[1]} << 24) | (std::uint32_t{prefix[2]} << 16) |
                               (std::uint32_t{prefix[3]} << 8) | std::uint32_t{prefix[4]};
        // `max_receive` bounds each single message, while `max_answer` below bounds the sum of all
        // announced lengths.
        if (call_.pending_length > setup.max_receive) {
          end_call({code::out_of_range,
                    "Error, decoded message length too large: found " + std::to_string(call_.pending_length) +
                        " bytes, the limit is: " + std::to_string(setup.max_receive) + " bytes",
                    {}});
          return;
        }
        call_.received += call_.pending_length;
        if (call_.received > setup.max_answer) {
          end_call(answer_too_large(setup.max_answer));
          return;
        }
        call_.pending.clear();
        call_.pending.reserve(call_.pending_length);
        call_.pending_has_length = true;
      }
      const std::size_t take = std::min<std::size_t>(call_.pending_length - call_.pending.size(), length);
      call_.pending.append(reinterpret_cast<const char*>(data), take);
      data += take;
      length -= take;
      if (call_.pending.size() == call_.pending_length) {
        call_.pending_has_length = false;
        ++call_.message_count;
        // The taker may keep the bytes; when it leaves them, their room serves the next message.
        std::optional<Status> status;
        // The message string is moved to the taker; `clear` then leaves it empty either way,
        // keeping its capacity for the next message if the taker did not take the bytes.
        if (setup.on_message) status = setup.on_message(std::move(call_.pending));
        call_.pending.clear();
        if (status) {
          end_call(std::move(*status));
          return;
        }
        // When only the first message is wanted, the call ends with a default status; the stream
        // is then cancelled in `call`.
        if (setup.first_message_only) {
          end_call(Status{});
          return;
        }
      }
    }
  }

  // Hands out the framed body up to `length` bytes per request and sets EOF with the last piece;
  // with no messages the first request returns 0 bytes with EOF.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    Call& call = self->call_;
    const std::size_t take = std::min(length, call.body.size() - call.body_sent);
    std::memcpy(buf, call.body.data() + call.body_sent, take);
    call.body_sent += take;
    if (call.body_sent == call.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(take);
  }

  // A second HEADERS block on the stream, after the head is complete, is the trailers.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    if (frame->hd.stream_id != self->call_.stream_id) return 0;
    if (self->call_.head_done) self->call_.in_trailers = true;
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                       void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    Call& call = self->call_;
    if (frame->hd.stream_id != call.stream_id || call.setup == nullptr) return 0;
    // Once the total passes the limit the call ends with resource_exhausted; the temporal failure
    // code makes nghttp2 drop only this stream, and the fatal code is used only if the reset
    // cannot be submitted.
    call.metadata_bytes += name_length + value_length + 32;
    if (call.metadata_bytes > max_metadata_bytes) {
      self->end_call({code::resource_exhausted, "the server's metadata is too large", {}});
      return nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL) == 0
                 ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE
                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    std::string key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    // Pseudo-headers are not kept as metadata; only the head's ":status" is recorded.
    if (!key.empty() && key.front() == ':') {
      if (key == ":status" && !call.in_trailers) call.http_status = std::move(text);
      return 0;
    }
    (call.in_trailers ? call.trailers : call.head).emplace_back(std::move(key), std::move(text));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    // A SETTINGS frame without ACK is the server's own, which ends the wait in `start`.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self->settings_received_ = true;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      const nghttp2_goaway& goaway = frame->goaway;
      // The error code's name, plus the printable debug data in parentheses when there is any,
      // becomes the teardown cause.
      std::string cause = std::string("the server closed the connection: GOAWAY ") + nghttp2_http2_strerror(goaway.error_code);
      const std::string debug = printable(goaway.opaque_data, goaway.opaque_data_len);
      if (!debug.empty()) cause += " (" + debug + ")";
      self->note_teardown(std::move(cause));
      // A GOAWAY with an error ends the connection, even where the server leaves the socket open.
      if (goaway.error_code != NGHTTP2_NO_ERROR) self->goaway_error_ = true;
    }
    Call& call = self->call_;
    // From here on only the HEADERS of the current call matter; an end of trailers marks
    // `trailers_done`.
    if (frame->hd.stream_id != call.stream_id || call.setup == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (call.in_trailers) {
      call.trailers_done = true;
      return 0;
    }
    // A 1xx head is thrown away together with its fields, and the next HEADERS is treated as the
    // real head.
    if (!call.http_status.empty() && call.http_status[0] == '1') {  // an informational head: wait for the next
      call.http_status.clear();
      call.head.clear();
      return 0;
    }
    call.head_done = true;
    // A "grpc-status" in the head means a trailers-only response; without it, any HTTP status
    // other than 200 is mapped to a gRPC status that carries the head as metadata.
    if (find_entry(call.head, "grpc-status") != nullptr) {
      call.head_only_status = status_from(call.head);
    } else if (call.http_status != "200") {
      Status status = status_from_http(call.http_status);
      status.metadata = call.head;
      call.head_only_status = std::move(status);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t length, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    // Once the head alone has decided the status, DATA on the stream is not parsed.
    if (stream_id != self->call_.stream_id || self->call_.setup == nullptr || self->call_.head_only_status) return 0;
    self->take_data(data, length);
    return 0;
  }

  // Frames nghttp2 sends on its own after a protocol error of the server: the cause is named.
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    const auto cause = [&](std::uint32_t error_code) {
      // The text from `on_library_error` is used once and cleared by the exchange; without it the
      // HTTP/2 error code's name is used.
      std::string why = self->library_error_.empty() ? std::string(nghttp2_http2_strerror(error_code))
                                                     : std::exchange(self->library_error_, std::string());
      return "h2 protocol error: " + why;
    };
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->note_teardown(cause(frame->goaway.error_code));
    } else if (frame->hd.type == NGHTTP2_RST_STREAM && frame->hd.stream_id == self->call_.stream_id &&
               self->call_.setup != nullptr && !self->call_.local_status) {
      self->call_.reset_by_library = cause(frame->rst_stream.error_code);
    }
    return 0;
  }

  // A request head nghttp2 could not send ends the call with internal; `pump` sees the local
  // status and stops waiting.
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == self->call_.stream_id && self->call_.setup != nullptr) {
      self->end_call({code::internal,
                      std::string("transport error: the request head could not be sent: ") + nghttp2_strerror(lib_error_code),
                      {}});
    }
    return 0;
  }

  static int on_library_error(nghttp2_session*, int lib_error_code, const char* message, std::size_t length,
                              void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    // This error means the server's first frame was not SETTINGS, so the connection is recorded as
    // not speaking HTTP/2; other messages wait for the next frame nghttp2 sends on its own.
    if (lib_error_code == NGHTTP2_ERR_SETTINGS_EXPECTED) {
      self->note_teardown("the server does not speak HTTP/2");
    } else {
      self->library_error_.assign(message, length);
    }
    return 0;
  }

  // The code is 0 for a normal close; `call` treats any other value as a reset.
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    auto* self = static_cast<Http2Channel*>(user_data);
    if (stream_id != self->call_.stream_id) return 0;
    self->call_.closed = true;
    self->call_.reset_code = error_code;
    return 0;
  }

  std::unique_ptr<Stream> stream_;
  // Every read takes at most 64 KiB; `start`, `take_what_arrived` and `pump` share this buffer.
  std::vector<char> read_buffer_ = std::vector<char>(65536);
  std::string authority_;
  std::string scheme_;
  nghttp2_session* session_ = nullptr;
  bool settings_received_ = false;
  std::string connection_error_;
  Clock::time_point met_at_;  // see `pump`
  bool goaway_error_ = false;
  std::string teardown_;      // why the connection ended: a GOAWAY's reason, nghttp2's error, not HTTP/2
  std::string library_error_;  // nghttp2's last words on a protocol error of the server
  Call call_;
};

}  // namespace

Status answer_too_large(std::size_t limit) {
  constexpr std::size_t mib = 1024 * 1024;
  // Whole MiB are named in MiB, anything else in bytes: 4194304 gives "4 MiB" and 1000000 gives
  // "1000000 bytes".
  const std::string size = limit % mib == 0 ? std::to_string(limit / mib) + " MiB" : std::to_string(limit) + " bytes";
  return {code::resource_exhausted, "The gRPC response is too large to show: its messages passed " + size, {}};
}

std::variant<std::unique_ptr<Channel>, std::string> connect(const ConnectOptions& options) {
  auto parsed = parse_target(options.target);
  if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
  const Target target = std::get<Target>(std::move(parsed));
  const std::string authority = target.host + ":" + std::to_string(target.port);
  // Refuses a host that is empty once its brackets are removed, or a host:port that is not a valid
  // URI authority.
  if (strip_brackets(target.host).empty() || !is_uri_authority(authority)) {
    return "Invalid gRPC target " + common::quote(options.target) + ": invalid URI";
  }
  // A negative timeout, or one of a century or more, means no deadline, which also keeps `now +
  // timeout` from overflowing.
  const Clock::time_point deadline =
      options.timeout.count() >= 0 && options.timeout < std::chrono::hours(24 * 365 * 100)
          ? Clock::now() + options.timeout
          : Clock::time_point::max();
  const std::string host = strip_brackets(target.host);

  std::optional<SslCtx> ctx;
  std::string server_name;
  bool server_name_is_ip = false;
  if (!options.plaintext) {
    // The server name defaults to the host and must be an IP address or a DNS name; it is checked
    // before any connection is opened.
    const std::string_view given = trim(options.tls_server_name);
    server_name = given.empty() ? host : std::string(given);
    server_name_is_ip = is_ip_address(server_name);
    if (!server_name_is_ip && !is_dns_name(server_name)) return "Invalid TLS server name " + common::quote(server_name);
    auto config = tls_config(options.skip_tls_verification);
    if (auto* error = std::get_if<std::string>(&config)) return std::move(*error);
    ctx.emplace(std::get<SslCtx>(std::move(config)));
  }

  const auto failed = [&](const std::string& cause) {
    return "Could not connect to the gRPC target " + options.target + ": transport error: " + cause;
  };
  // TCP, TLS and HTTP/2 failures all get the same "Could not connect" wording, with the stage
  // named in the cause.
  auto tcp = open_tcp(host, target.port, deadline);
  if (auto* error = std::get_if<std::string>(&tcp)) return failed(*error);
  auto stream = std::make_unique<Stream>(std::get<Fd>(std::move(tcp)));
  if (ctx) {
    // The peer is verified unless verification was turned off; the same deadline covers every
    // stage of the connect.
    if (std::string error = stream->handshake(ctx->get(), server_name, server_name_is_ip,
                                              !options.skip_tls_verification, deadline);
        !error.empty()) {
      return failed("TLS handshake failed: " + error);
    }
  }
  // Whether TLS was used decides the ":scheme" sent with every request.
  auto channel = std::make_unique<Http2Channel>(std::move(stream), authority, ctx.has_value());
  if (std::string error = channel->start(deadline); !error.empty()) {
    return failed("HTTP/2 handshake failed: " + error);
  }
  return std::unique_ptr<Channel>(std::move(channel));
}

}  // namespace ombrelan::grpc_exec
