/*
 * Parses URLs into Url values and serializes, reads and edits them, following the URL standard's
 * basic parser on bytes. parse_with bounds the input size, cleans it (trimming, dropping tabs and
 * line breaks, repairing bad UTF-8), tries a quick route for plain special-scheme URLs, and
 * otherwise runs the UrlParser state machine, which writes straight into the Url's fields. The
 * setters run that same state machine from a chosen starting state on an existing Url, so a value
 * applies as far as it is valid. A result whose text would reach 4 GiB is refused as overflow.
 */
#include "common/url.h"

#include <cstring>
#include <limits>

#include "common/url_host.h"
#include "common/url_internal.h"
#include "common/url_percent.h"
#include "common/utf8.h"

namespace ombrelan::common {

using url_detail::kC0ControlSet;
using url_detail::kFragmentSet;
using url_detail::kPathSet;
using url_detail::kQuerySet;
using url_detail::kSpecialQuerySet;
using url_detail::kUserinfoSet;
using url_detail::percent_encode_append;

// Maps each error to its message; a value outside the enumerators falls out of the switch and gets
// "invalid URL".
std::string_view describe(UrlError error) {
  switch (error) {
    case UrlError::empty_host: return "empty host";
    case UrlError::invalid_international_domain_name: return "invalid international domain name";
    case UrlError::invalid_port: return "invalid port number";
    case UrlError::invalid_ipv4_address: return "invalid IPv4 address";
    case UrlError::invalid_ipv6_address: return "invalid IPv6 address";
    case UrlError::invalid_domain_character: return "invalid domain character";
    case UrlError::relative_url_without_base: return "relative URL without a base";
    case UrlError::relative_url_with_cannot_be_a_base_base: return "relative URL with a cannot-be-a-base base";
    case UrlError::set_host_on_cannot_be_a_base_url:
      return "a cannot-be-a-base URL doesn\xE2\x80\x99t have a host to set";
    case UrlError::overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

namespace {

// Inputs and results are kept below 4 GiB.
constexpr std::size_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

// Only these five schemes have a default port; file is special but gets nullopt here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The six special schemes, which change how backslashes, empty hosts, paths and queries are
// treated below.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Setting bit 0x20 folds ASCII upper case onto lower case, so 'A' (0x41) tests as 'a' (0x61);
// to_lower changes only A to Z.
bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only `a` is folded, so the second argument must already be lower case: "%2E" matches "%2e".
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// A drive letter such as "C:" or "c|"; the normalized form accepts only ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// True for "C:" alone or followed by '/', '\', '?' or '#', so "C:x" does not start with a drive
// letter.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Dot segments may spell their dots percent-encoded in either case: ".%2E" and "%2e%2E" count as
// "..", "%2E" as ".".
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// True when every byte is in 0x20..0x7F, eight at a time: a byte below 0x20 borrows into its top bit
// when 0x20 is subtracted, a byte from 0x80 has it already (a borrow can only add false alarms).
bool is_printable_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // Example: a byte 0x1F minus 0x20 wraps to 0xFF and sets its top bit, while 0x41 minus 0x20
    // leaves 0x21 with the top bit clear.
    if ((x | (x - 0x2020202020202020ULL)) & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80) return false;
  }
  return true;
}

// The parser's states, in the standard's names; a setter starts run() at one of them instead of
// scheme_start.
enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  hostname,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

// The basic URL parser of the standard, on bytes: every character that steers it is ASCII, and
// every non-ASCII byte is percent-encoded or handed to the host parser as it is.
class UrlParser {
 public:
  // done: the input was used; ignored: a setter's value was refused part way, the Url keeping what
  // was already written; failed: a parse error, which error() names.
  enum class Outcome : std::uint8_t { done, ignored, failed };

  // special_ is seeded from the Url's current scheme, since a setter runs on a Url that already
  // has one.
  UrlParser(std::string_view input, const Url* base, Url& url, std::optional<State> state_override)
      : input_(input), base_(base), url_(url), override_(state_override) {
    scheme_changed();
  }

  Outcome run();
  UrlError error() const { return error_; }

  // Removes what the standard ignores: leading and trailing C0 controls and spaces (only for a
  // fresh parse), tabs and line breaks anywhere; repairs bytes that are not UTF-8.
  static std::string_view clean(std::string_view input, bool trim, std::string& storage) {
    if (trim) {
      while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
      while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    }
    // Printable ASCII holds no tab, CR or LF and is valid UTF-8, so the trimmed view is returned
    // without a copy.
    if (is_printable_ascii(input)) return input;  // the common case: nothing to remove or repair
    bool has_tab_or_newline = false;
    // This first pass only looks, so input with non-ASCII bytes but no line breaks is not copied
    // for them.
    for (const char c : input) has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
    if (has_tab_or_newline) {
      storage.reserve(input.size());
      for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') storage.push_back(c);
      }
      input = storage;
    }
    // Checked after the removal, so `input` may already view `storage`; utf8_lossy builds its
    // result before storage is replaced.
    if (!utf8_is_valid(input)) {
      storage = utf8_lossy(input);
      input = storage;
    }
    return input;
  }

  // A quick route for the common shape "http://host[:port][/path][?query][#fragment]" (any special
  // scheme but file) without credentials, backslashes, IPv6 brackets or dot segments. Gives false, with `url` untouched, for anything else, which takes the full parser.
  static bool parse_common_shape(std::string_view in, Url& url) {
    // Scheme: a letter, then letters, digits, '+', '-' or '.', followed by "://" and at most 5
    // bytes long, the length of "https", which also keeps it inside scheme_text.
    if (in.empty() || !is_alpha(in[0])) return false;
    std::size_t i = 1;
    while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
    if (in.substr(i, 3) != "://" || i > 5) return false;
    char scheme_text[8] = {};
    for (std::size_t k = 0; k < i; ++k) scheme_text[k] = to_lower(in[k]);
    const std::string_view scheme(scheme_text, i);
    // file URLs have host rules (drive letters, localhost) that only the full parser applies.
    if (!is_special_scheme(scheme) || scheme == "file") return false;

    const std::size_t host_start = i + 3;
    std::size_t end = host_start;
    while (end < in.size() && in[end] != '/' && in[end] != '?' && in[end] != '#') {
      const char c = in[end];
      // Credentials, backslashes and IPv6 brackets in the authority all go to the full parser.
      if (c == '@' || c == '\\' || c == '[') return false;
      ++end;
    }
    const std::string_view authority = in.substr(host_start, end - host_start);
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return false;
    std::optional<std::uint16_t> port;
    if (colon != std::string_view::npos) {
      // Each digit is checked as it is added, so value stays small enough never to wrap; "h:65536"
      // goes to the full parser.
      std::uint32_t value = 0;
      for (const char d : authority.substr(colon + 1)) {
        if (!is_digit(d)) return false;
        value = value * 10 + static_cast<std::uint32_t>(d - '0');
        if (value > 65535) return false;
      }
      if (colon + 1 < authority.size() && default_port(scheme) != value) port = static_cast<std::uint16_t>(value);
    }

    std::size_t path_end = end;
    while (path_end < in.size() && in[path_end] != '?' && in[path_end] != '#') ++path_end;
    const std::string_view path = in.substr(end, path_end - end);
    // A slash followed by '.' or '%' may start a dot segment ("/./", "/%2e/"), so such paths are
    // sent to the full parser even when harmless, as "/.well-known" is.
    for (std::size_t k = 0; k < path.size(); ++k) {
      if (path[k] == '\\') return false;
      if (path[k] == '/' && k + 1 < path.size() && (path[k + 1] == '.' || path[k + 1] == '%')) return false;
    }

    url_detail::ParsedHost parsed_host;
    // parse_host reports an error as a value, so a set result means an invalid host, which the
    // full parser reparses to report.
    if (url_detail::parse_host(host, true, parsed_host)) return false;

    url.scheme_.assign(scheme);
    url.host_ = std::move(parsed_host.serialized);
    url.host_kind_ = parsed_host.kind;
    url.port_ = port;
    if (path.empty()) {
      url.path_.push_back('/');
    } else {
      percent_encode_append(url.path_, path, kPathSet);
    }
    std::size_t rest = path_end;
    if (rest < in.size() && in[rest] == '?') {
      std::size_t query_end = rest + 1;
      while (query_end < in.size() && in[query_end] != '#') ++query_end;
      url.has_query_ = true;
      // Every scheme on this route is special, so the special query set applies.
      percent_encode_append(url.query_, in.substr(rest + 1, query_end - rest - 1), kSpecialQuerySet);
      rest = query_end;
    }
    // Only '#' can remain here: the path scan stopped at '?' or '#', the query scan at '#'.
    if (rest < in.size()) {  // '#'
      url.has_fragment_ = true;
      percent_encode_append(url.fragment_, in.substr(rest + 1), kFragmentSet);
    }
    return true;
  }

  // Cuts the path at its last '/', removing the last segment: "/a/b" becomes "/a" and "/a" becomes
  // "". A file path that is one normalized drive letter, "/C:", is kept.
  static void shorten_path(Url& url) {
    if (url.path_.empty()) return;
    if (url.scheme_ == "file" && url.path_.find('/', 1) == std::string::npos &&
        is_normalized_windows_drive_letter(std::string_view(url.path_).substr(1))) {
      return;
    }
    url.path_.resize(url.path_.rfind('/'));
  }

 private:
  bool eof() const { return pointer_ >= input_.size(); }
  // Whether the character after the current one is `c`.
  bool next_is(char c) const { return pointer_ + 1 < input_.size() && input_[pointer_ + 1] == c; }
  // Empty when pointer_ is past the end, so substr never gets an out-of-range position.
  std::string_view rest_from_pointer() const {
    return pointer_ <= input_.size() ? input_.substr(pointer_) : std::string_view();
  }
  Outcome fail(UrlError error) {
    error_ = error;
    return Outcome::failed;
  }
  bool special() const { return special_; }
  // Must follow each write of url_.scheme_ so that special_ matches it; the file state sets
  // special_ directly.
  void scheme_changed() { special_ = is_special_scheme(url_.scheme_); }
  // Whether `c` ends a path segment (in the path state).
  bool ends_segment(char c, bool has_override) const {
    // With a state override (a setter) '?' and '#' stay in the segment instead of starting a query
    // or fragment.
    return c == '/' || (special_ && c == '\\') || (!has_override && (c == '?' || c == '#'));
  }
  // Whether `c` ends a run of the authority state's buffer.
  bool ends_authority_part(char c) const {
    return c == '@' || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }
  // Whether `c` needs the host state's attention.
  bool ends_host_part(char c) const {
    return c == ':' || c == '[' || c == ']' || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }
  // Moves back one so that the loop's step lands on the same character again.
  void back() { --pointer_; }

  // A view of the cleaned text; the caller keeps its storage alive for the whole run.
  std::string_view input_;
  const Url* base_;
  // Written in place as parsing goes; parse_with discards it on failure, while a setter keeps what
  // was written before the failure.
  Url& url_;
  std::optional<State> override_;
  // The current character's index; it wraps to SIZE_MAX to start over and is moved back by back(),
  // so it is tested only through eof() and the check at the loop's end.
  std::size_t pointer_ = 0;
  UrlError error_{};
  bool special_ = false;
};

UrlParser::Outcome UrlParser::run() {
  // Without an override parsing starts at scheme_start; a setter names its own entry state.
  State state = override_.value_or(State::scheme_start);
  std::string buffer;
  // at_sign_seen makes a later '@' keep the earlier one in the userinfo, inside_brackets keeps ':'
  // inside an IPv6 literal in the host, password_token_seen splits userinfo at the first ':' only.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const bool has_override = override_.has_value();

  // pointer_ is size_t; "pointer - 1" before the first character wraps to SIZE_MAX and the loop's
  // increment brings it back to 0, as the standard's "set pointer to -1" does.
  for (;; ++pointer_) {
    const bool is_eof = eof();
    // At end of input c is '\0'; the branches below test is_eof alongside c, so a NUL byte in the
    // input is not read as the end.
    const char c = is_eof ? '\0' : input_[pointer_];
    switch (state) {
      case State::scheme_start:
        if (!is_eof && is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::scheme;
        } else if (!has_override) {
          state = State::no_scheme;
          back();
        } else {
          return Outcome::ignored;
        }
        break;

      case State::scheme:
        if (!is_eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(to_lower(c));
        } else if (!is_eof && c == ':') {
          if (has_override) {
            // A setter may not move between special and non-special schemes, may not make a URL
            // with credentials or a port into file, and may not change a file URL with an empty
            // host.
            if (is_special_scheme(url_.scheme_) != is_special_scheme(buffer)) return Outcome::ignored;
            if ((url_.has_credentials() || url_.port_) && buffer == "file") return Outcome::ignored;
            if (url_.scheme_ == "file" && url_.host_kind_ == HostKind::empty) return Outcome::ignored;
          }
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          scheme_changed();
          if (has_override) {
            if (url_.port_ && url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
            return Outcome::done;
          }
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (next_is('/')) {
            state = State::path_or_authority;
            ++pointer_;
          } else {
            url_.opaque_path_ = true;
            url_.path_.clear();
            state = State::opaque_path;
          }
        } else if (!has_override) {
          buffer.clear();
          state = State::no_scheme;
          // Not a scheme (e.g. "ab/c" hits '/'): reread from the first character as a relative
          // reference.
          pointer_ = std::numeric_limits<std::size_t>::max();  // start over from the first character
        } else {
          return Outcome::ignored;
        }
        break;

      case State::no_scheme:
        // A relative reference needs a base; with an opaque-path base such as "mailto:x" only a
        // lone fragment is accepted, which copies the base and replaces its fragment.
        if (!base_) return fail(UrlError::relative_url_without_base);
        if (base_->opaque_path_ && c != '#') return fail(UrlError::relative_url_with_cannot_be_a_base_base);
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          scheme_changed();
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          url_.has_query_ = base_->has_query_;
          url_.fragment_.clear();
          url_.has_fragment_ = true;
          state = State::fragment;
        } else if (base_->scheme_ != "file") {
          state = State::relative;
          back();
        } else {
          state = State::file;
          back();
        }
        break;

      case State::special_relative_or_authority:
        // "//" after a scheme equal to the base's starts an authority; anything else is relative,
        // so "http:foo" resolves against an http base.
        if (c == '/' && !is_eof && next_is('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state = State::relative;
          back();
        }
        break;

      case State::path_or_authority:
        if (!is_eof && c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          back();
        }
        break;

      case State::relative:
        // The base's scheme is taken even when the input named one, since only an equal special
        // scheme reaches this state that way.
        url_.scheme_ = base_->scheme_;
        scheme_changed();
        if (!is_eof && c == '/') {
          state = State::relative_slash;
        } else if (special() && !is_eof && c == '\\') {
          state = State::relative_slash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.has_query_ = base_->has_query_;
          if (!is_eof && c == '?') {
            url_.query_.clear();
            url_.has_query_ = true;
            state = State::query;
          } else if (!is_eof && c == '#') {
            url_.fragment_.clear();
            url_.has_fragment_ = true;
            state = State::fragment;
          } else if (!is_eof) {
            url_.query_.clear();
            url_.has_query_ = false;
            shorten_path(url_);
            state = State::path;
            back();
          }
        }
        break;

      case State::relative_slash:
        // After one slash, a second slash (or backslash in a special URL) starts an authority;
        // otherwise the input is a path on the base's authority, as "/x" is.
        if (special() && !is_eof && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (!is_eof && c == '/') {
          state = State::authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.port_ = base_->port_;
          state = State::path;
          back();
        }
        break;

      case State::special_authority_slashes:
        // The second slash is stepped over here; missing slashes are tolerated, so "http:h" still
        // reaches the authority.
        if (!is_eof && c == '/' && next_is('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state = State::special_authority_ignore_slashes;
          back();
        }
        break;

      case State::special_authority_ignore_slashes:
        if (is_eof || (c != '/' && c != '\\')) {
          state = State::authority;
          back();
        }
        break;

      case State::authority:
        if (!is_eof && c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            // Only the first ':' splits username from password; later colons go into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_append(password_token_seen ? url_.password_ : url_.username_,
                                  static_cast<unsigned char>(b), kUserinfoSet);
          }
          buffer.clear();
        } else if (is_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(UrlError::empty_host);
          pointer_ -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          // Plain authority bytes are taken in one run up to the next '@', '/', '?', '#' or
          // special backslash; pointer_ = end - 1 lets the loop's step land on that terminator.
          std::size_t end = pointer_;
          while (end < input_.size() && !ends_authority_part(input_[end])) ++end;
          buffer.append(input_.substr(pointer_, end - pointer_));
          pointer_ = end - 1;
        }
        break;

      case State::host:
      case State::hostname:
        // A file URL's host setter goes through file_host, which handles "localhost" and drive
        // letters.
        if (has_override && url_.scheme_ == "file") {
          back();
          state = State::file_host;
        } else if (!is_eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(UrlError::empty_host);
          // The hostname setter takes no port, so "h:8080" is ignored whole.
          if (has_override && *override_ == State::hostname) return Outcome::ignored;
          url_detail::ParsedHost host;
          if (const auto error = url_detail::parse_host(buffer, special(), host)) return fail(*error);
          url_.host_ = std::move(host.serialized);
          url_.host_kind_ = host.kind;
          buffer.clear();
          state = State::port;
        } else if (is_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          back();
          // Special URLs need a host here; a setter may not empty the host of a URL that has
          // credentials or a port.
          if (special() && buffer.empty()) return fail(UrlError::empty_host);
          if (has_override && buffer.empty() && (url_.has_credentials() || url_.port_)) {
            return Outcome::ignored;
          }
          if (buffer.empty()) {
            url_.host_.clear();
            url_.host_kind_ = HostKind::empty;
          } else {
            url_detail::ParsedHost host;
            if (const auto error = url_detail::parse_host(buffer, special(), host)) return fail(*error);
            url_.host_ = std::move(host.serialized);
            url_.host_kind_ = host.kind;
          }
          buffer.clear();
          state = State::path_start;
          // A host or hostname setter stops once the host is set, leaving path, query and fragment
          // as they were.
          if (has_override) return Outcome::done;
        } else {
          // The run starts at c itself, since '[' and ']' end runs; a ':' inside brackets lands in
          // this branch too and is kept, so IPv6 colons never start a port.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          std::size_t end = pointer_ + 1;
          while (end < input_.size() && !ends_host_part(input_[end])) ++end;
          buffer.append(input_.substr(pointer_, end - pointer_));
          pointer_ = end - 1;
        }
        break;

      case State::port:
        if (!is_eof && is_digit(c)) {
          buffer.push_back(c);
        } else if (is_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || has_override) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer) {
              // Digits are checked one at a time, so "99999" fails at its fifth digit before
              // uint32 could overflow.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return fail(UrlError::invalid_port);
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
            if (has_override) return Outcome::done;
          }
          if (has_override) return fail(UrlError::invalid_port);
          state = State::path_start;
          back();
        } else {
          return fail(UrlError::invalid_port);
        }
        break;

      // The scheme becomes file and the host is cleared before anything else; special_ is set by
      // hand since file is special.
      case State::file:
        url_.scheme_ = "file";
        special_ = true;
        url_.host_.clear();
        url_.host_kind_ = HostKind::empty;
        if (!is_eof && (c == '/' || c == '\\')) {
          state = State::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.has_query_ = base_->has_query_;
          if (!is_eof && c == '?') {
            url_.query_.clear();
            url_.has_query_ = true;
            state = State::query;
          } else if (!is_eof && c == '#') {
            url_.fragment_.clear();
            url_.has_fragment_ = true;
            state = State::fragment;
          } else if (!is_eof) {
            url_.query_.clear();
            url_.has_query_ = false;
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
              shorten_path(url_);
            } else {
              url_.path_.clear();
            }
            state = State::path;
            back();
          }
        } else {
          state = State::path;
          back();
        }
        break;

      case State::file_slash:
        if (!is_eof && (c == '/' || c == '\\')) {
          state = State::file_host;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->path_.empty()) {
              const std::string_view base_path = base_->path_;
              const auto end = base_path.find('/', 1);
              // The base path's first segment after its leading '/'; npos as the length takes the
              // rest of the path.
              const std::string_view first = base_path.substr(1, end == std::string_view::npos ? end : end - 1);
              if (is_normalized_windows_drive_letter(first)) {
                url_.path_.push_back('/');
                url_.path_.append(first);
              }
            }
          }
          state = State::path;
          back();
        }
        break;

      case State::file_host:
        if (is_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          back();
          if (!has_override && is_windows_drive_letter(buffer)) {
            state = State::path;  // the buffer is kept: it is the path's first segment
          } else if (buffer.empty()) {
            url_.host_.clear();
            url_.host_kind_ = HostKind::empty;
            if (has_override) return Outcome::done;
            state = State::path_start;
          } else {
            url_detail::ParsedHost host;
            if (const auto error = url_detail::parse_host(buffer, special(), host)) return fail(*error);
            if (host.serialized == "localhost") {
              url_.host_.clear();
              url_.host_kind_ = HostKind::empty;
            } else {
              url_.host_ = std::move(host.serialized);
              url_.host_kind_ = host.kind;
            }
            if (has_override) return Outcome::done;
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          if (is_eof || (c != '/' && c != '\\')) back();
        } else if (!has_override && !is_eof && c == '?') {
          url_.query_.clear();
          url_.has_query_ = true;
          state = State::query;
        } else if (!has_override && !is_eof && c == '#') {
          url_.fragment_.clear();
          url_.has_fragment_ = true;
          state = State::fragment;
        } else if (!is_eof) {
          state = State::path;
          if (c != '/') back();
        } else if (has_override && url_.host_kind_ == HostKind::none) {
          // A setter on a URL without a host at end of input gets one empty segment, "/".
          url_.path_.push_back('/');
        }
        break;

      // Percent-encoded bytes collect in buffer until a segment ends; the segment is then judged
      // as a whole.
      case State::path: {
        if (!is_eof) {
          // The characters up to the end of the segment are taken at once.
          std::size_t end = pointer_;
          while (end < input_.size() && !ends_segment(input_[end], has_override)) ++end;
          // When c does not end a segment, the run up to the next ender is encoded at once and
          // pointer_ = end - 1 lets the loop's step land on that ender.
          if (end > pointer_) {
            percent_encode_append(buffer, input_.substr(pointer_, end - pointer_), kPathSet);
            pointer_ = end - 1;
            break;
          }
        }
        const bool slash = !is_eof && (c == '/' || (special() && c == '\\'));
        if (is_eof || slash || (!has_override && (c == '?' || c == '#'))) {
          // ".." removes the last segment and "." adds nothing; at the path's end either leaves a
          // trailing empty segment: "/a/b/.." and "/a/." both give "/a/".
          if (is_double_dot(buffer)) {
            shorten_path(url_);
            if (!slash) url_.path_.push_back('/');
          } else if (is_single_dot(buffer) && !slash) {
            url_.path_.push_back('/');
          } else if (!is_single_dot(buffer)) {
            // A drive letter as a file path's first segment is normalized: "C|" becomes "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url_.path_.push_back('/');
            url_.path_.append(buffer);
          }
          buffer.clear();
          if (!is_eof && c == '?') {
            url_.query_.clear();
            url_.has_query_ = true;
            state = State::query;
          } else if (!is_eof && c == '#') {
            url_.fragment_.clear();
            url_.has_fragment_ = true;
            state = State::fragment;
          }
        } else {
          percent_encode_append(buffer, static_cast<unsigned char>(c), kPathSet);
        }
        break;
      }

      case State::opaque_path:
        if (!is_eof && c == '?') {
          url_.query_.clear();
          url_.has_query_ = true;
          state = State::query;
        } else if (!is_eof && c == '#') {
          url_.fragment_.clear();
          url_.has_fragment_ = true;
          state = State::fragment;
        } else if (!is_eof && c == ' ') {
          // A space is written as "%20" when '?' or '#' follows it, and kept as a space otherwise:
          // "mailto:a ?x" has path "a%20".
          if (next_is('?') || next_is('#')) {
            url_.path_.append("%20");
          } else {
            url_.path_.push_back(' ');
          }
        } else if (!is_eof) {
          // Opaque paths are encoded with the C0 control set instead of the path set.
          percent_encode_append(url_.path_, static_cast<unsigned char>(c), kC0ControlSet);
        }
        break;

      case State::query:
        if (!is_eof && (has_override || c != '#')) {
          // The query runs to the next '#', npos being clamped to the input's size, or with an
          // override to the very end, since the search setter's '#' belongs to the query; special
          // URLs use the special query set.
          const std::size_t end = has_override ? input_.size() : std::min(input_.find('#', pointer_), input_.size());
          percent_encode_append(url_.query_, input_.substr(pointer_, end - pointer_),
                                special() ? kSpecialQuerySet : kQuerySet);
          pointer_ = end - 1;
        } else if ((!has_override && !is_eof && c == '#') || is_eof) {
          if (!is_eof) {
            url_.fragment_.clear();
            url_.has_fragment_ = true;
            state = State::fragment;
          }
        } else {
          percent_encode_append(url_.query_, static_cast<unsigned char>(c), special() ? kSpecialQuerySet : kQuerySet);
        }
        break;

      // The fragment takes all remaining input in one append; pointer_ moves to the last byte so
      // the loop ends after the next step.
      case State::fragment:
        if (!is_eof) {
          percent_encode_append(url_.fragment_, input_.substr(pointer_), kFragmentSet);
          pointer_ = input_.size() - 1;
        }
        break;
    }
    // SIZE_MAX is skipped as the restart marker. The check follows each step, so the loop stops
    // only after a step at end of input: unless a state returns first, every input gets one such
    // step, and a state that calls back() there hands end of input to the next state.
    if (pointer_ != std::numeric_limits<std::size_t>::max() && pointer_ >= input_.size()) break;
  }
  return Outcome::done;
}

namespace {

// The length of href, without building it (an upper bound by the few bytes of "/." and a port).
std::size_t total_size(const Url& url) {
  return url.scheme().size() + url.username().size() + url.password().size() + url.hostname().size() +
         url.pathname().size() + url.query().value_or("").size() + url.fragment().value_or("").size() + 16;
}

UrlParseResult parse_with(std::string_view input, const Url* base, bool quick_route = true) {
  UrlParseResult result;
  // Checked on the raw input; growth from cleaning and percent-encoding is caught by total_size
  // afterwards.
  if (input.size() >= kMaxLength) {
    result.error = UrlError::overflow;
    return result;
  }
  std::string storage;
  const std::string_view cleaned = UrlParser::clean(input, true, storage);
  Url& url = result.url.emplace();
  // The quick route is tried first unless the caller asks for the full parser; it writes nothing
  // when it declines, so the full parser starts from an empty Url.
  if (!quick_route || !UrlParser::parse_common_shape(cleaned, url)) {
    UrlParser parser(cleaned, base, url, std::nullopt);
    if (parser.run() == UrlParser::Outcome::failed) {
      // A failed parse returns no Url, only the error.
      result.url.reset();
      result.error = parser.error();
      return result;
    }
  }
  if (total_size(url) >= kMaxLength) {
    result.url.reset();
    result.error = UrlError::overflow;
  }
  return result;
}

}  // namespace

UrlParseResult parse_url(std::string_view input) { return parse_with(input, nullptr); }

UrlParseResult url_detail::parse_url_full(std::string_view input) { return parse_with(input, nullptr, false); }

UrlParseResult parse_url(std::string_view input, const Url& base) { return parse_with(input, &base); }

UrlParseResult parse_url(std::string_view input, std::string_view base) {
  auto parsed_base = parse_with(base, nullptr);
  // A base that fails to parse is returned as is, so the caller sees the base's error.
  if (!parsed_base.url) return parsed_base;
  return parse_with(input, &*parsed_base.url);
}

// ---- Url ---------------------------------------------------------------------------------------

std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
              query_.size() + fragment_.size() + 16);
  out.append(scheme_);
  out.push_back(':');
  if (host_kind_ != HostKind::none) {
    out.append("//");
    // Credentials print as "user@" or "user:pass@"; an empty password drops its colon.
    if (has_credentials()) {
      out.append(username_);
      if (!password_.empty()) {
        out.push_back(':');
        out.append(password_);
      }
      out.push_back('@');
    }
    out.append(host_);
    if (port_) {
      out.push_back(':');
      out.append(std::to_string(*port_));
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    out.append("/.");  // keeps a path that begins with an empty segment from reading as a host
  }
  out.append(path_);
  if (has_query_) {
    out.push_back('?');
    out.append(query_);
  }
  if (has_fragment_) {
    out.push_back('#');
    out.append(fragment_);
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = parse_url(path_);
    if (inner.url && (inner.url->scheme_ == "http" || inner.url->scheme_ == "https")) return inner.url->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_;
    out.append("://").append(host_);
    if (port_) out.append(":").append(std::to_string(*port_));
    return out;
  }
  return "null";
}

std::string Url::host() const {
  std::string out = host_;
  if (port_) out.append(":").append(std::to_string(*port_));
  return out;
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::string_view> Url::query() const {
  return has_query_ ? std::optional<std::string_view>(query_) : std::nullopt;
}

std::optional<std::string_view> Url::fragment() const {
  return has_fragment_ ? std::optional<std::string_view>(fragment_) : std::nullopt;
}

// A present but empty query gives "", the same as no query; query() tells the two apart.
std::string Url::search() const { return has_query_ && !query_.empty() ? "?" + query_ : std::string(); }

std::string Url::hash() const { return has_fragment_ && !fragment_.empty() ? "#" + fragment_ : std::string(); }

// A special URL with an empty path still gives "/".
std::string Url::path_and_query() const {
  std::string out = path_.empty() && is_special() ? "/" : path_;
  if (has_query_) {
    out.push_back('?');
    out.append(query_);
  }
  return out;
}

// ---- Setters -----------------------------------------------------------------------------------

namespace {

// Runs the parser on `url` from `state`. As the standard's setters do, the value applies as far as
// it is valid: "example.com:99999" sets the host and then stops at the port. A result of 4 GiB or
// more is undone.
bool run_setter(Url& url, std::string_view value, State state) {
  // Values are bounded before cleaning just as parse input is.
  if (value.size() >= kMaxLength) return false;
  std::string storage;
  const std::string_view cleaned = UrlParser::clean(value, false, storage);
  // The Url is restored from this copy only on overflow; an ignored or failed run keeps what it
  // already wrote, and the setter returns false.
  Url before = url;
  UrlParser parser(cleaned, nullptr, url, state);
  const auto outcome = parser.run();
  if (total_size(url) >= kMaxLength) {
    url = std::move(before);
    return false;
  }
  return outcome == UrlParser::Outcome::done;
}

// No host, an empty host or the file scheme cannot carry a username, password or port.
bool cannot_have_credentials_or_port(const Url& url) {
  return url.host_kind() == HostKind::none || url.host_kind() == HostKind::empty || url.scheme() == "file";
}

}  // namespace

// Parses the value afresh with no base; on failure the Url is left as it was.
bool Url::set_href(std::string_view value) {
  auto parsed = parse_url(value);
  if (!parsed.url) return false;
  *this = std::move(*parsed.url);
  return true;
}

// The ':' gives the scheme state the terminator it needs to accept the scheme: "https" becomes
// "https:", and a value already ending in ':' stops at its first ':'.
bool Url::set_protocol(std::string_view value) {
  std::string with_colon(value);
  with_colon.push_back(':');
  return run_setter(*this, with_colon, State::scheme_start);
}

bool Url::set_username(std::string_view value) {
  // The value is encoded with the userinfo set as given, without the parser.
  if (cannot_have_credentials_or_port(*this)) return false;
  username_.clear();
  percent_encode_append(username_, value, kUserinfoSet);
  return true;
}

bool Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return false;
  password_.clear();
  percent_encode_append(password_, value, kUserinfoSet);
  return true;
}

// A URL with an opaque path has no host to set, so host and hostname setters refuse it.
bool Url::set_host(std::string_view value) {
  if (opaque_path_) return false;
  return run_setter(*this, value, State::host);
}

bool Url::set_hostname(std::string_view value) {
  if (opaque_path_) return false;
  return run_setter(*this, value, State::hostname);
}

bool Url::set_port(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return false;
  // An empty value clears the port; otherwise the port state reads the leading digits.
  if (value.empty()) {
    port_.reset();
    return true;
  }
  return run_setter(*this, value, State::port);
}

bool Url::set_pathname(std::string_view value) {
  if (opaque_path_) return false;
  // The path is cleared and rebuilt from path_start; for a special URL the leading separator is
  // optional, so "a/b" gives "/a/b".
  path_.clear();
  return run_setter(*this, value, State::path_start);
}

bool Url::set_search(std::string_view value) {
  // An empty value removes the query; "?" alone leaves a present, empty query, since the stripped
  // value is empty and the query state only appends.
  if (value.empty()) {
    query_.clear();
    has_query_ = false;
    return true;
  }
  if (value.front() == '?') value.remove_prefix(1);
  query_.clear();
  has_query_ = true;
  return run_setter(*this, value, State::query);
}

bool Url::set_hash(std::string_view value) {
  if (value.empty()) {
    fragment_.clear();
    has_fragment_ = false;
    return true;
  }
  // As in set_search, one leading '#' is dropped, the fragment emptied and then filled with the
  // rest, encoded by the fragment set.
  if (value.front() == '#') value.remove_prefix(1);
  fragment_.clear();
  has_fragment_ = true;
  return run_setter(*this, value, State::fragment);
}

}  // namespace ombrelan::common
