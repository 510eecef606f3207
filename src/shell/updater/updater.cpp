/*
 * Checks an HTTPS update feed, downloads a signed package and installs it over the program's file.
 * check fetches the JSON feed, and parse_feed returns an Update only when the feed's version ranks
 * above the current one and the feed names an https package and a well-formed signature for this
 * target. download then requires the signature's trusted comment to name that same version,
 * fetches the package while emitting progress events, and verifies it against the configured key
 * before returning it as a VerifiedPackage. install writes those bytes to a temporary file beside
 * the executable and renames it over the executable.
 */
#include "shell/updater/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "common/json.h"
#include "common/version.h"
#include "shell/updater/minisign.h"

#ifndef OMBRELAN_UPDATER_ENDPOINT
#error "OMBRELAN_UPDATER_ENDPOINT must be defined by the build"
#endif
#ifndef OMBRELAN_UPDATER_PUBKEY
#error "OMBRELAN_UPDATER_PUBKEY must be defined by the build"
#endif

namespace ombrelan::shell::updater {
namespace fs = std::filesystem;
namespace {

// Passed to the JSON parser, which reports deeper nesting as a separate outcome.
constexpr std::size_t max_feed_depth = 16;
constexpr long max_redirects = 5;

// A user's value in double quotes with backslash escapes.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[(c >> 4) & 0xf];
      out += hex[c & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Accepts digits only, with no leading zero except "0" itself: "7" and "0" pass, while "07",
  // "+7" and "" do not. from_chars also rejects values above 2^64-1.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always yields at least one part and keeps empty parts: "a..b" gives "a", "", "b", and "" gives a
// single empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  return std::equal(scheme.begin(), scheme.end(), url.begin(),
                    [](char a, char b) { return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b))); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// One HTTPS GET with the checks every updater request shares.
class Fetch {
 public:
  // Throws before any request if libcurl gives no handle or the URL is not https. By then handle_
  // already owns the handle, so it is released.
  Fetch(const Settings& settings, const std::string& url, std::size_t max_bytes, std::string_view what)
      : what_(what), max_bytes_(max_bytes), handle_(curl_easy_init()) {
    if (!handle_) throw Error("Could not start the " + what_ + " download.");
    if (!starts_with_https(url)) throw Error("The " + what_ + " address " + quote(url) + " is not an https URL.");
    CURL* h = handle_.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The first request and every redirect are both held to https, with at most five redirects.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // An extra CA file is used only when one is set.
    if (!settings.test_ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.test_ca_file.c_str());
    // Stops libcurl from using signals, so its timeouts leave the process's signal handling alone.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(user_agent).c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
    // Lets libcurl refuse an announced size above the cap up front; on_data enforces the same cap
    // while data arrives.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Fetch::on_data);
    // The callback receives this object's address, so the object must stay where it is until run
    // returns.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_);
  }

  CURL* handle() { return handle_.get(); }

  // Room for a body of the announced length (never beyond the cap), so it is not copied as it grows.
  void reserve(std::uint64_t length) {
    // A length beyond the cap is ignored here; on_data will refuse such a body as it arrives.
    if (length <= max_bytes_) body_.reserve(static_cast<std::size_t>(length));
  }

  // Runs the request; `on_chunk` sees each piece of the body as it arrives.
  std::string run(const std::function<void(std::string_view)>& on_chunk = {}) {
    on_chunk_ = on_chunk;
    CURLcode code = curl_easy_perform(handle_.get());
    // Checked before the result code, because refusing data in on_data makes libcurl report a
    // write error rather than a size error.
    if (too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
      throw Error("The " + what_ + " is larger than " + std::to_string(max_bytes_) + " bytes.");
    }
    // An exception from on_chunk also aborts with a write error. Rethrowing it gives the caller
    // the original message instead.
    if (callback_error_) std::rethrow_exception(callback_error_);
    if (code != CURLE_OK) {
      // Uses libcurl's own detail when it wrote one, and otherwise the generic text for the code.
      std::string reason = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
      throw Error("Could not download the " + what_ + ": " + reason);
    }
    long status = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
    // Redirects are followed, so this is the final answer's status. Any status other than 200,
    // even 204, fails.
    if (status != 200) {
      throw Error("The " + what_ + " download failed with HTTP status " + std::to_string(status) + ".");
    }
    // The body is moved out, so each Fetch gives its body once.
    return std::move(body_);
  }

 private:
  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self_pointer) {
    auto* self = static_cast<Fetch*>(self_pointer);
    std::size_t length = size * count;
    // Written as a difference so that a huge chunk cannot wrap a sum. body_ never exceeds
    // max_bytes_, so the difference cannot go below zero. With a cap of 100 and 90 bytes kept, a
    // 20-byte chunk is refused.
    if (length > self->max_bytes_ - self->body_.size()) {
      self->too_large_ = true;
      return 0;
    }
    // Only the body of a successful answer is kept and reported; error pages are read and dropped.
    long status = 0;
    curl_easy_getinfo(self->handle_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return length;
    self->body_.append(data, length);
    if (self->on_chunk_) {
      try {
        self->on_chunk_(std::string_view(data, length));
      } catch (...) {
        self->callback_error_ = std::current_exception();
        // Returning 0 tells libcurl to stop; run rethrows the stored exception.
        return 0;
      }
    }
    return length;
  }

  std::string what_;
  std::size_t max_bytes_;
  std::unique_ptr<CURL, CurlDeleter> handle_;
  std::string body_;
  bool too_large_ = false;
  std::function<void(std::string_view)> on_chunk_;
  std::exception_ptr callback_error_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

// The signature field: the signature file's text as is, or in Base64.
std::string signature_text(const std::string& field) {
  // A plain signature file is recognised by its first-line prefix and kept as it is.
  if (field.starts_with("untrusted comment:")) return field;
  std::string out(field.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Newlines are skipped while decoding, so Base64 wrapped over several lines is accepted. Any
  // other stray character fails the end check.
  if (sodium_init() < 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), field.data(), field.size(),
                        "\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != field.data() + field.size()) {
    throw Error("The update feed's signature is neither a minisign signature nor its Base64.");
  }
  out.resize(length);
  return out;
}

const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  // A JSON null counts as absent, so an optional member set to null reads as empty text.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text_member(const nlohmann::ordered_json& object, const char* key, bool required, std::string_view where) {
  const nlohmann::ordered_json* value = member(object, key);
  if (!value) {
    // where names the platform for package members. For example, " for linux-x86_64" gives: The
    // update feed has no "url" for linux-x86_64.
    if (required) throw Error("The update feed has no \"" + std::string(key) + "\"" + std::string(where) + ".");
    return {};
  }
  if (!value->is_string()) {
    throw Error("The update feed's \"" + std::string(key) + "\"" + std::string(where) + " is not a text.");
  }
  return value->get<std::string>();
}

Version current_version_of(const Settings& settings) {
  std::optional<Version> current = parse_version(settings.current_version);
  // Every entry point calls this first, so a bad build version fails before the network or the
  // feed is touched.
  if (!current) throw Error("The program's version " + quote(settings.current_version) + " is not a valid version.");
  return *current;
}

}  // namespace

std::string default_endpoint() { return OMBRELAN_UPDATER_ENDPOINT; }
std::string default_public_key() { return OMBRELAN_UPDATER_PUBKEY; }

// Chooses the feed's platform key from the architecture the program was built for.
std::string current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view field = "version:";
  std::optional<std::string> version;
  // The comment is split on tabs: "timestamp:5\tversion:1.2.0" gives "1.2.0". No version field
  // gives no value, and so do two fields, even equal ones.
  for (std::string_view part : split(trusted_comment, '\t')) {
    if (!part.starts_with(field)) continue;
    if (version) return std::nullopt;  // two versions name none for certain
    version = std::string(part.substr(field.size()));
  }
  return version;
}

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  // Build metadata is cut off first, because its identifiers may contain dashes that would
  // otherwise be taken for a pre-release.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view part : split(build, '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first dash ends the core, and later dashes belong to identifiers, so "1.2.3-x-y.1" has the
  // pre-release parts "x-y" and "1". Numeric pre-release parts may not have leading zeros, unlike
  // build parts.
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
      version.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  // Build metadata never takes part, so 1.0.0+a and 1.0.0+b compare equal.
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // true ranks above false, so 1.0.0 against 1.0.0-rc returns 1, and two releases with the same
    // core compare equal.
    return three_way(a.prerelease.empty(), b.prerelease.empty());
  }
  // Identifiers are compared pairwise in order: 1.0.0-2 is below 1.0.0-10 by digit count, and
  // 1.0.0-alpha is below 1.0.0-beta by byte order.
  for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool x_numeric = is_digits(x), y_numeric = is_digits(y);
    if (x_numeric && y_numeric) {
      // No leading zeros, so the longer number is the larger one.
      if (int c = x.size() != y.size() ? three_way(x.size(), y.size()) : three_way(x.compare(y), 0)) return c;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? -1 : 1;  // numeric identifiers rank lower
    } else if (int c = three_way(x.compare(y), 0)) {
      return c;
    }
  }
  // When all shared identifiers are equal, more identifiers rank higher, so 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return three_way(a.prerelease.size(), b.prerelease.size());
}

// Started carries contentLength, which is null when the server sent none; Progress carries
// chunkLength; Finished has no data.
nlohmann::ordered_json event_json(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::started:
      return {{"event", "Started"},
              {"data", {{"contentLength", event.content_length ? nlohmann::ordered_json(*event.content_length) : nullptr}}}};
    case DownloadEvent::Kind::progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::finished:
      break;
  }
  return {{"event", "Finished"}};
}

std::optional<Update> parse_feed(std::string_view body, const Settings& settings) {
  Version current = current_version_of(settings);

  common::ParsedJson parsed = common::parse_json(body, max_feed_depth);
  if (parsed.outcome == common::ParsedJson::Outcome::invalid) {
    throw Error("The update feed is not valid JSON: " + parsed.error);
  }
  if (parsed.outcome == common::ParsedJson::Outcome::too_deep) throw Error("The update feed is nested too deeply.");
  const nlohmann::ordered_json& feed = parsed.value;
  if (!feed.is_object()) throw Error("The update feed is not a JSON object.");

  std::string version_text = text_member(feed, "version", true, "");
  std::optional<Version> version = parse_version(version_text);
  if (!version) throw Error("The update feed's version " + quote(version_text) + " is not a valid version.");
  // An equal or older feed version means no update, and the rest of the feed is then not checked
  // at all.
  if (compare_versions(*version, current) <= 0) return std::nullopt;

  const nlohmann::ordered_json* platforms = member(feed, "platforms");
  if (!platforms || !platforms->is_object()) throw Error("The update feed has no \"platforms\" object.");
  const nlohmann::ordered_json* platform = member(*platforms, settings.target.c_str());
  if (!platform || !platform->is_object()) {
    throw Error("The update feed has no package for " + settings.target + ".");
  }
  std::string where = " for " + settings.target;

  Update update;
  update.current_version = settings.current_version;
  update.version = version_text;
  update.date = text_member(feed, "pub_date", false, "");
  update.notes = text_member(feed, "notes", false, "");
  update.url = text_member(*platform, "url", true, where);
  if (!starts_with_https(update.url)) {
    throw Error("The update feed's package address " + quote(update.url) + " is not an https URL.");
  }
  // The signature is normalised to the file's text and parsed here only to refuse a malformed one
  // early; download parses it again.
  update.signature = signature_text(text_member(*platform, "signature", true, where));
  try {
    minisign::parse_signature(update.signature);
  } catch (const minisign::Error& e) {
    throw Error(std::string("The update feed's signature is not valid: ") + e.what());
  }
  update.raw = std::move(feed);
  return update;
}

std::optional<Update> check(const Settings& settings) {
  // Only validates the current version before the network is touched; the result is not needed.
  current_version_of(settings);
  Fetch fetch(settings, settings.endpoint, settings.max_feed_bytes, "update feed");
  // A limit on the whole feed transfer. The package gets a stall limit instead, set in download.
  curl_easy_setopt(fetch.handle(), CURLOPT_TIMEOUT_MS, settings.feed_timeout_ms);
  std::string body = fetch.run();
  return parse_feed(body, settings);
}

VerifiedPackage download(const Settings& settings, const Update& update, const ProgressCallback& progress) {
  minisign::PublicKey key;
  minisign::Signature signature;
  try {
    // The key and signature are parsed before any bytes are fetched, so a bad configuration or
    // signature costs no download.
    key = minisign::decode_public_key(settings.public_key);
  } catch (const minisign::Error& e) {
    throw Error(std::string("The updater's public key is not valid: ") + e.what());
  }
  try {
    signature = minisign::parse_signature(update.signature);
  } catch (const minisign::Error& e) {
    throw Error(std::string("The update's signature is not valid: ") + e.what());
  }
  // The comment is checked here, before the download, and authenticated with the package below.
  std::optional<std::string> version = signed_version(signature.trusted_comment);
  if (!version) {
    throw Error("The update's signature does not name its version: a package offered as " + quote(update.version) +
                " must be signed with the trusted comment " + quote("version:" + update.version) + ".");
  }
  // Compared as text, so "1.2.0" and "1.2.0+b" differ even though they rank equal.
  if (*version != update.version) {
    throw Error("The update package was signed as version " + quote(*version) + ", not as the offered version " +
                quote(update.version) + ".");
  }

  Fetch fetch(settings, update.url, settings.max_package_bytes, "update package");
  curl_easy_setopt(fetch.handle(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Aborts when fewer than 1 byte per second arrive for the stall time, counted in whole seconds
  // with a minimum of one: 30000 ms gives 30 s, and 500 ms gives 1 s.
  curl_easy_setopt(fetch.handle(), CURLOPT_LOW_SPEED_TIME, std::max(1L, settings.stall_timeout_ms / 1000));

  bool started = false;
  // Sends Started once, after the headers are in, so the announced length can be read and used to
  // pre-size the body. A length of -1 means the server announced none.
  auto start = [&] {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(fetch.handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    DownloadEvent event{DownloadEvent::Kind::started, std::nullopt, 0};
    if (length >= 0) {
      event.content_length = static_cast<std::uint64_t>(length);
      fetch.reserve(*event.content_length);
    }
    if (progress) progress(event);
  };
  // Progress is reported from inside libcurl's write callback. An exception thrown by the callback
  // ends the download and comes back out of run.
  std::string bytes = fetch.run([&](std::string_view chunk) {
    start();
    if (progress) progress({DownloadEvent::Kind::progress, std::nullopt, chunk.size()});
  });
  // Covers an empty body, where no chunk ever called start, so Started always comes before
  // Finished.
  start();
  if (progress) progress({DownloadEvent::Kind::finished, std::nullopt, 0});

  try {
    // Only verified bytes are returned. This check also authenticates, through the global
    // signature, the trusted comment whose version was compared above.
    minisign::verify(key, signature, bytes);
  } catch (const minisign::Error& e) {
    throw Error(std::string("The update package failed its signature check: ") + e.what());
  }
  return VerifiedPackage(std::move(bytes), update.version);
}

void install(const Settings& settings, const VerifiedPackage& package) {
  Version current = current_version_of(settings);
  std::optional<Version> version = parse_version(package.version());
  // Rechecked from the package's own version, so a package no newer than the installed version is
  // refused here.
  if (!version || compare_versions(*version, current) <= 0) {
    throw Error("The update " + quote(package.version()) + " is not newer than the installed version " +
                quote(settings.current_version) + ".");
  }
  if (settings.executable.empty()) throw Error("The program's location is unknown, so it cannot be updated.");

  const fs::path& target = settings.executable;
  struct stat target_stat {};
  // stat follows links, so the regular-file check applies to what the path finally names.
  if (::stat(target.c_str(), &target_stat) != 0) {
    int error = errno;
    throw Error("The program file " + quote(target.string()) + " cannot be updated: " + std::strerror(error));
  }
  if (!S_ISREG(target_stat.st_mode)) {
    throw Error("The program file " + quote(target.string()) + " cannot be updated: it is not a regular file.");
  }
  fs::path folder = target.parent_path();
  // The temporary file sits in the same folder, hidden by its leading dot, so the final rename
  // stays on one file system. mkstemp replaces the six X's with a unique suffix and creates the
  // file.
  std::string temporary = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    int error = errno;
    throw Error("The update cannot be written to the program's folder " + quote(folder.string()) + ": " +
                std::strerror(error));
  }

  // Closes and removes the temporary file, then throws, so it never returns. It is used for each
  // failure while the file is still open.
  auto fail = [&](const std::string& what, int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw Error("The update could not be written to the program's folder " + quote(folder.string()) + " (" +
                what + "): " + std::strerror(error));
  };
  const std::string& bytes = package.bytes();
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // An interrupted write is retried, and a short write simply loops for the rest.
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Readable and executable by all and writable by the owner.
  if (::fchmod(fd, 0755) != 0) fail("permissions", errno);
  // Flushed to disk before the rename, so after a crash the program's name never points at a
  // partly written file.
  if (::fsync(fd) != 0) fail("sync", errno);
  // After a failed close the descriptor is not closed again; only the temporary file is removed.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw Error("The update could not be written to the program's folder " + quote(folder.string()) + ": " +
                std::strerror(error));
  }
  // rename replaces the old file in one step: a running copy keeps its open file, while a new
  // start sees the new one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw Error("The program file " + quote(target.string()) + " could not be replaced: " + std::strerror(error));
  }
  // Make the rename itself durable; a failure here no longer changes the outcome.
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
}

}  // namespace ombrelan::shell::updater
