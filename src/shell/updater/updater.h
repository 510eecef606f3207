#pragma once

// The self-updater: reads the release feed, downloads the package for this platform, checks its
// minisign signature against the configured public key and replaces the program's executable.
//
// The feed is a JSON object:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<signature>"}}}
// where <signature> is the minisign signature file's text, or that text in Base64. "version" is a
// semantic version (MAJOR.MINOR.PATCH with optional pre-release and build parts); "notes" and
// "pub_date" may be absent. Every request is HTTPS with certificate and host checks on.
//
// The signature binds the package to its version: its trusted comment (signed with the package) is
// tab-separated "name:value" fields, exactly one of them "version:" followed by the feed's version,
// byte for byte ("version:0.2.0"; tools/sign-release.sh writes it). Without that field a package
// signed for one release could be offered as another, older one as a newer one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrelan::shell::updater {

// Every failure of a check, download or installation; what() is one English sentence.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The build settings (CMake cache variables OMBRELAN_UPDATER_ENDPOINT and OMBRELAN_UPDATER_PUBKEY).
std::string default_endpoint();
std::string default_public_key();

// The feed's platform key of this build, for example "linux-x86_64".
std::string current_target();

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // empty for a release
  std::string build;                    // ignored when comparing
};

// The version a signature's trusted comment names ("version:<text>" among its tab-separated fields):
// nullopt when it names none, or more than one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Parses a semantic version; nullopt for anything else (no leading "v", no missing parts).
std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: negative, zero or positive.
int compare_versions(const Version& a, const Version& b);

struct Settings {
  std::string endpoint = default_endpoint();
  std::string public_key = default_public_key();  // Base64 of the public key file's text
  std::string current_version;
  std::string target = current_target();
  std::filesystem::path executable;  // the file an installation replaces
  std::size_t max_feed_bytes = 1024 * 1024;
  std::size_t max_package_bytes = 512ull * 1024 * 1024;
  long connect_timeout_ms = 30000;
  long feed_timeout_ms = 30000;
  // A download that moves fewer than one byte per second for this long is abandoned.
  long stall_timeout_ms = 60000;
  // Tests only: a CA file trusted instead of the system's certificate store. Never set by the program.
  std::string test_ca_file;
};

struct Update {
  std::string current_version;
  std::string version;
  std::string date;   // "pub_date" as given, or empty
  std::string notes;  // "notes", or empty
  std::string url;
  std::string signature;  // the signature file's text
  nlohmann::ordered_json raw;     // the feed as received
};

// The events of one download, in order: one `started`, any number of `progress`, one `finished`.
struct DownloadEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started: the announced length, when known
  std::uint64_t chunk_length = 0;               // progress: the bytes just received
};
using ProgressCallback = std::function<void(const DownloadEvent&)>;

// The form of an event on the page's progress channel:
// {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress","data":{"chunkLength":N}},
// {"event":"Finished"}.
nlohmann::ordered_json event_json(const DownloadEvent& event);

// A package whose signature has been checked; only `download` makes one.
class VerifiedPackage {
 public:
  const std::string& bytes() const { return bytes_; }
  const std::string& version() const { return version_; }

 private:
  friend VerifiedPackage download(const Settings&, const Update&, const ProgressCallback&);
  VerifiedPackage(std::string bytes, std::string version) : bytes_(std::move(bytes)), version_(std::move(version)) {}
  std::string bytes_;
  std::string version_;
};

// Reads a feed's text: the update it offers when its version is strictly newer than the current
// one, else nullopt. Throws Error for a feed that does not have the form above.
std::optional<Update> parse_feed(std::string_view body, const Settings& settings);

// Fetches and reads the feed.
std::optional<Update> check(const Settings& settings);

// Fetches the update's package, reporting progress, and checks its signature. A signature whose
// trusted comment does not name the offered version is refused before the package is fetched.
VerifiedPackage download(const Settings& settings, const Update& update, const ProgressCallback& progress);

// Replaces settings.executable with the package, atomically (a temporary file beside it, then a
// rename), mode 0755. Refuses a package that is not strictly newer than the current version. On any
// failure the executable is left as it was.
void install(const Settings& settings, const VerifiedPackage& package);

}  // namespace ombrelan::shell::updater
