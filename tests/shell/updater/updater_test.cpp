/*
 * Tests the updater library and its service against a local HTTPS peer. The tests cover version
 * parsing and ordering, offering only newer releases, downloading with progress events, verifying
 * minisign signatures and their trusted comment, and replacing the program file in place. The
 * Updater fixture writes an old program into a temporary folder, points the settings at the peer
 * with its test certificate authority, and publish() serves a feed and a package. Tests call
 * check, then download, then install, which takes the VerifiedPackage that download returns.
 * Failure cases check the error text and that the program file and its folder are left as they
 * were.
 */
#include "shell/updater/updater.h"

#include "shell/updater/updater_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/updater/https_peer.h"
#include "shell/updater/signing_keys.h"

namespace ombrelan::shell::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* feed_path = "/download/desktop/latest/latest.json";
// Feed and package paths on the peer; publish serves under both, and tests count hits on them.
constexpr const char* package_path = "/packages/ombrelan-0.2.0";

TEST(UpdaterVersions, OrdersBySemanticVersionPrecedence) {
  const char* ascending[] = {"0.0.9", "0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta", "0.1.0-beta",
                             "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1", "0.1.0", "0.1.1", "0.2.0",
                             "0.10.0", "1.0.0", "10.0.0"};
  // Compares every ordered pair, including each version with itself, so the expected sign comes
  // from the two positions in the list: earlier gives -1, later gives 1, the same gives 0.
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      auto a = parse_version(ascending[i]);
      auto b = parse_version(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_versions(*a, *b), expected) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata after '+' takes no part in precedence.
  EXPECT_EQ(compare_versions(*parse_version("0.1.0+build.7"), *parse_version("0.1.0")), 0);

  // Rejected inputs: missing or extra parts, a prefix, leading zeros in numbers or numeric
  // identifiers, empty pre-release or build parts, surrounding spaces, non-digits, a sign, a
  // number too large, and an empty identifier between dots.
  for (const char* invalid : {"", "0.1", "v0.2.0", "0.2.0.0", "01.2.0", "0.2.0-", "0.2.0-01", "0.2.0+",
                              " 0.2.0", "0.2.0 ", "0.2.x", "-1.0.0", "99999999999999999999.0.0", "0.2.0-a..b"}) {
    EXPECT_FALSE(parse_version(invalid)) << invalid;
  }
}

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    executable_ = dir_.path() / "ombrelan";
    // The program is written with mode 0700, so the 0755 checked after install must be set by
    // install itself.
    test::write_file(executable_, old_program_);
    ::chmod(executable_.c_str(), 0700);
    settings_.endpoint = peer_.url(feed_path);
    settings_.public_key = keys_.public_key_base64();
    settings_.current_version = "0.1.0";
    settings_.executable = executable_;
    // Only this certificate authority lets the client trust the peer;
    // TrustsOnlyVerifiedCertificates clears it.
    settings_.test_ca_file = peer_.ca_file();
  }

  // Publishes `package` with `signature` under a feed that offers `version`.
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    // The package is listed under current_target(), the key the updater looks up for this
    // platform.
    nlohmann::ordered_json feed = {
        {"version", version},
        {"notes", "Faster sends."},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{current_target(), {{"url", peer_.url(package_path)}, {"signature", signature}}}}}};
    peer_.set(feed_path, {200, feed.dump(), {}});
    // Both answers replace whatever an earlier publish left at the same paths, so each loop case
    // sees only its own feed.
    peer_.set(package_path, {200, package, {}});
  }

  // Returns bare file names, so tests can assert that only the program is left in its folder after
  // an install or a failure.
  std::vector<fs::path> folder_entries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir_.path())) entries.push_back(entry.path().filename());
    return entries;
  }

  test::SigningKeys keys_;
  test::HttpsPeer peer_;
  test::TempDir dir_;
  fs::path executable_;
  const std::string old_program_ = "#!/bin/sh\necho old\n";
  // 19 + 300000 + 1 = 300020 bytes, the content length the Started event must report and the sum
  // the progress chunks must reach.
  const std::string new_program_ = "#!/bin/sh\necho new\n" + std::string(300000, '#') + "\n";
  Settings settings_;
};

TEST_F(Updater, OffersOnlyStrictlyNewerVersions) {
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {{"0.2.0", true}, {"0.1.1-rc.1", true}, {"0.1.0", false},
               {"0.1.0+rebuild", false}, {"0.1.0-beta.1", false}, {"0.0.9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    publish(c.version, new_program_, keys_.sign(new_program_));
    std::optional<Update> update = check(settings_);
    ASSERT_EQ(update.has_value(), c.offered);
    if (!update) continue;
    // The Update carries the feed's fields as served.
    EXPECT_EQ(update->version, c.version);
    EXPECT_EQ(update->current_version, "0.1.0");
    EXPECT_EQ(update->date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(update->notes, "Faster sends.");
    EXPECT_EQ(update->url, peer_.url(package_path));
  }
}

TEST_F(Updater, InstallsAVerifiedPackageInPlace) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // Each round starts from the old program again, so the second install is tested on its own.
    test::write_file(executable_, old_program_);
    std::string signature = keys_.sign(new_program_, legacy);
    // The feed may carry the signature file's text in Base64 or as is.
    publish("0.2.0", new_program_, legacy ? signature : test::SigningKeys::base64(signature));
    std::optional<Update> update = check(settings_);
    ASSERT_TRUE(update);

    std::vector<DownloadEvent> events;
    VerifiedPackage package = download(settings_, *update, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::started);
    EXPECT_EQ(events.front().content_length, new_program_.size());
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::finished);
    std::uint64_t received = 0;
    // Events between the first and the last must all be progress, and their chunk lengths must add
    // up to the package's 300020 bytes.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadEvent::Kind::progress);
      received += events[i].chunk_length;
    }
    EXPECT_EQ(received, new_program_.size());
    // download only fetches and verifies; the program file changes only in install.
    EXPECT_EQ(test::read_file(executable_), old_program_) << "downloading alone changes nothing";

    install(settings_, package);
    EXPECT_EQ(test::read_file(executable_), new_program_);
    struct stat info {};
    ASSERT_EQ(::stat(executable_.c_str(), &info), 0);
    // 07777 masks out the file type, leaving the permission and special bits.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // The replacement leaves no temporary file next to the program.
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{"ombrelan"});
  }

  // Started carries only contentLength, Progress only chunkLength, and Finished no data, whatever
  // the other fields hold.
  EXPECT_EQ(event_json({DownloadEvent::Kind::started, 12, 0}).dump(),
            R"({"event":"Started","data":{"contentLength":12}})");
  EXPECT_EQ(event_json({DownloadEvent::Kind::progress, std::nullopt, 5}).dump(),
            R"({"event":"Progress","data":{"chunkLength":5}})");
  EXPECT_EQ(event_json({DownloadEvent::Kind::finished, std::nullopt, 0}).dump(), R"({"event":"Finished"})");
}

TEST_F(Updater, BadPackagesLeaveTheProgramUntouched) {
  // A second key pair, unknown to the settings, signs one case.
  test::SigningKeys other_keys;
  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    std::size_t max_package_bytes;
    const char* error;
  } cases[] = {
      {"tampered package", new_program_ + "x", keys_.sign(new_program_), 1 << 30, "does not match the file"},
      {"signed by another key", new_program_, other_keys.sign(new_program_), 1 << 30, "not with the trusted key"},
      // An older release offered as this one: its signed comment names its own version.
      {"replayed older release", new_program_, keys_.sign(new_program_, false, "version:0.0.9"), 1 << 30,
       "signed as version \"0.0.9\", not as the offered version \"0.2.0\""},
      {"same release, other build", new_program_, keys_.sign(new_program_, false, "version:0.2.0+b"), 1 << 30,
       "signed as version \"0.2.0+b\""},
      {"comment names no version", new_program_, keys_.sign(new_program_, false, "timestamp:1\tfile:ombrelan"),
       1 << 30, "does not name its version: a package offered as \"0.2.0\" must be signed with the trusted "
                "comment \"version:0.2.0\""},
      {"comment names two versions", new_program_, keys_.sign(new_program_, false, "version:0.2.0\tversion:0.0.9"),
       1 << 30, "does not name its version"},
      // ... and one whose comment was edited to name the offered version.
      {"altered trusted comment", new_program_,
       [&] {
         // Signs as 0.0.9, then rewrites the 13-character comment to name 0.2.0. The version check
         // would then pass, but the global signature no longer covers the comment.
         std::string s = keys_.sign(new_program_, false, "version:0.0.9");
         s.replace(s.find("version:0.0.9"), 13, "version:0.2.0");
         return s;
       }(),
       1 << 30, "trusted comment does not match"},
      {"package over the size cap", new_program_, keys_.sign(new_program_), 1000, "larger than 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its own cap: 1 << 30 is far above the 300020-byte package, while 1000 is
    // below it.
    settings_.max_package_bytes = c.max_package_bytes;
    publish("0.2.0", c.package, c.signature);
    std::optional<Update> update = check(settings_);
    // Every case's feed is valid, so check must succeed and the failure must come from download.
    ASSERT_TRUE(update);
    try {
      // A null event callback is accepted when no progress is wanted.
      download(settings_, *update, nullptr);
      ADD_FAILURE() << "download succeeded";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
    EXPECT_EQ(test::read_file(executable_), old_program_);
    // Nothing is installed and no partial download is left beside the program.
    EXPECT_EQ(folder_entries(), std::vector<fs::path>{"ombrelan"});
  }
}

TEST_F(Updater, InstallsWhatTheReleaseSigningStepPublishes) {
  const fs::path release = dir_.path() / "release";
  fs::create_directory(release);
  // A program file built as version 0.2.0.
  const std::string release_program = test::read_file(RELEASE_FIXTURE_0_2_0);
  test::write_file(release / "ombrelan", release_program);
  // Passes the secret key, the version, the package URL and the program, each in single quotes,
  // and returns the exit status with output discarded.
  auto sign = [&](std::string_view version, const fs::path& program) {
    const std::string command = std::string(OMBRELAN_SIGN_RELEASE) + " '" + keys_.secret_key_file().string() + "' '" +
                                std::string(version) + "' '" + peer_.url(package_path) + "' '" + program.string() +
                                "' >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  ASSERT_EQ(sign("0.2.0", release / "ombrelan"), 0);
  // The signing step writes latest.json next to the program.
  nlohmann::ordered_json feed = nlohmann::ordered_json::parse(test::read_file(release / "latest.json"));
  EXPECT_EQ(feed["version"], "0.2.0");
  // The release folder is gone before serving, so the feed and package come from memory only.
  fs::remove_all(release);

  // The feed as written, with a signature whose comment names the version.
  peer_.set(feed_path, {200, feed.dump(), {}});
  peer_.set(package_path, {200, release_program, {}});
  std::optional<Update> update = check(settings_);
  ASSERT_TRUE(update);
  // The signing step's own feed and signature must pass the same check, download and install as
  // any other release.
  install(settings_, download(settings_, *update, nullptr));
  EXPECT_EQ(test::read_file(executable_), release_program);

  // The signing step refuses what the program could not install, a program built as another version
  // and a file that is no program of this project.
  fs::create_directory(release);
  test::write_file(release / "ombrelan", release_program);
  // Refused versions: a prefix, two parts, a trailing space, and 0.3.0 and 0.1.0, which differ
  // from the version built into the fixture.
  for (const char* bad : {"v0.2.0", "0.2", "0.2.0 ", "0.3.0", "0.1.0"}) EXPECT_NE(sign(bad, release / "ombrelan"), 0) << bad;
  // A refused run leaves no signature file behind.
  EXPECT_FALSE(fs::exists(release / "ombrelan.minisig"));
  test::write_file(release / "script", new_program_);
  // The script has the right version argument but is not a program of this project, so it is
  // refused.
  EXPECT_NE(sign("0.2.0", release / "script"), 0);
  EXPECT_FALSE(fs::exists(release / "script.minisig"));
}

TEST_F(Updater, RefusesToInstallOverAnUnwritableFolderOrAnOlderVersion) {
  publish("0.2.0", new_program_, keys_.sign(new_program_));
  std::optional<Update> update = check(settings_);
  ASSERT_TRUE(update);
  // The package is downloaded once and reused for every install attempt below.
  VerifiedPackage package = download(settings_, *update, nullptr);

  if (::geteuid() != 0) {  // permissions do not bind the superuser
    ::chmod(dir_.path().c_str(), 0555);
    try {
      install(settings_, package);
      ADD_FAILURE() << "installed into a read-only folder";
    } catch (const Error& e) {
      // The error names the folder and carries the system's reason text.
      EXPECT_THAT(e.what(), HasSubstr("cannot be written to the program's folder"));
      EXPECT_THAT(e.what(), HasSubstr("Permission denied"));
    }
    ::chmod(dir_.path().c_str(), 0700);
    // The failed install left the old program in place.
    EXPECT_EQ(test::read_file(executable_), old_program_);
  }

  // A package that is not newer than the running program is never installed, even when signed.
  settings_.current_version = "0.2.0";
  // Equal to the running version is refused, like older ones.
  EXPECT_THROW(install(settings_, package), Error);
  settings_.current_version = "0.3.0";
  // A running 0.3.0 is newer than the 0.2.0 package, so this install is refused too.
  EXPECT_THROW(install(settings_, package), Error);
  EXPECT_EQ(test::read_file(executable_), old_program_);
  // No refusal changes the program or leaves a temporary file in the folder.
  EXPECT_EQ(folder_entries(), std::vector<fs::path>{"ombrelan"});
}

TEST_F(Updater, ReportsBadFeedsClearly) {
  const std::string signature = test::SigningKeys::base64(keys_.sign(new_program_));
  // Builds a feed whose only platform entry, under the current target, is `platform`.
  auto feed_with = [&](nlohmann::ordered_json platform) {
    return nlohmann::ordered_json{{"version", "0.2.0"}, {"platforms", {{current_target(), platform}}}}.dump();
  };
  // 2 << 20 is 2097152 note characters, twice the 1048576-byte feed cap. The 100 nested arrays
  // must be rejected for their depth.
  struct Case {
    const char* name;
    test::PeerResponse answer;
    const char* error;
  } cases[] = {
      {"not found", {404, "missing", {}}, "failed with HTTP status 404"},
      {"not JSON", {200, "<html>", {}}, "not valid JSON"},
      {"not an object", {200, "[1,2]", {}}, "not a JSON object"},
      {"nested too deeply", {200, std::string(100, '[') + std::string(100, ']'), {}}, "nested too deeply"},
      {"no version", {200, R"({"platforms":{}})", {}}, "no \"version\""},
      {"bad version", {200, R"({"version":"v0.2","platforms":{}})", {}}, "version \"v0.2\" is not a valid version"},
      {"no package for this platform", {200, R"({"version":"0.2.0","platforms":{"other-os":{}}})", {}},
       "no package for"},
      {"plain http package", {200, feed_with({{"url", "http://127.0.0.1/p"}, {"signature", signature}}), {}},
       "is not an https URL"},
      {"no signature", {200, feed_with({{"url", peer_.url(package_path)}}), {}}, "no \"signature\""},
      {"signature not minisign", {200, feed_with({{"url", peer_.url(package_path)}, {"signature", "abc*"}}), {}},
       "signature"},
      {"feed over the size cap", {200, R"({"version":"0.2.0","notes":")" + std::string(2 << 20, 'n') + "\"}", {}},
       "larger than 1048576 bytes"},
      {"redirect to plain http", {302, "", {{"Location", "http://127.0.0.1:9/latest.json"}}},
       "Could not download the update feed: Protocol \"http\" not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the feed answer. The 302 answer points to a plain http address, which the
    // client must refuse to follow.
    peer_.set(feed_path, c.answer);
    try {
      check(settings_);
      ADD_FAILURE() << "check succeeded";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

TEST_F(Updater, TrustsOnlyVerifiedCertificates) {
  publish("0.2.0", new_program_, keys_.sign(new_program_));
  // Without the test authority the loopback server's certificate is unknown to the system store.
  settings_.test_ca_file.clear();
  try {
    check(settings_);
    ADD_FAILURE() << "an unverified server was trusted";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Could not download the update feed"));
  }
  settings_.test_ca_file = peer_.ca_file();
  // With the authority back but a plain http address, the check must still fail, and the peer must
  // never count a hit for the feed.
  settings_.endpoint = "http://127.0.0.1:" + std::to_string(peer_.port()) + feed_path;
  EXPECT_THROW(check(settings_), Error);
  EXPECT_EQ(peer_.hits(feed_path), 0);
}

TEST_F(Updater, ServiceNamesUpdatesByTheIdOfTheirCheck) {
  // The service keeps each found update under the rid its check returns.
  UpdaterService service(settings_);
  publish("0.1.0", new_program_, keys_.sign(new_program_));
  // A feed offering the running version yields null, not an update.
  EXPECT_TRUE(service.check().is_null());

  publish("0.2.0", new_program_, keys_.sign(new_program_));
  nlohmann::ordered_json found = service.check();
  EXPECT_EQ(found["currentVersion"], "0.1.0");
  EXPECT_EQ(found["version"], "0.2.0");
  EXPECT_EQ(found["body"], "Faster sends.");
  EXPECT_EQ(found["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(found["rawJson"]["platforms"][current_target()]["url"], peer_.url(package_path));
  const std::uint64_t rid = found["rid"];

  // Install needs an earlier download of the same rid, and an rid no check produced is refused
  // before any download.
  EXPECT_THAT([&] { service.install(rid); }, ::testing::ThrowsMessage<Error>(HasSubstr("not been downloaded")));
  EXPECT_THAT([&] { service.download(rid + 1, nullptr); }, ::testing::ThrowsMessage<Error>(HasSubstr("not found")));
  EXPECT_EQ(test::read_file(executable_), old_program_);

  int events = 0;
  // Downloads and installs in one call, reporting every event to the callback.
  service.download_and_install(rid, [&](const DownloadEvent&) { ++events; });
  EXPECT_GE(events, 3);
  EXPECT_EQ(test::read_file(executable_), new_program_);
  // An installed update is done with.
  EXPECT_THROW(service.install(rid), Error);
}

TEST(UpdaterDefaults, FeedAddressHasTheFixedForm) {
  std::string endpoint = default_endpoint();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/download/desktop/latest/latest.json")) << endpoint;
  // program_settings takes the running executable, here the test program updater_test, and sets no
  // test certificate authority.
  Settings settings = UpdaterService::program_settings("0.1.0");
  EXPECT_EQ(settings.current_version, "0.1.0");
  EXPECT_TRUE(settings.test_ca_file.empty());
  EXPECT_EQ(settings.executable.filename(), "updater_test");
}

}  // namespace
}  // namespace ombrelan::shell::updater
