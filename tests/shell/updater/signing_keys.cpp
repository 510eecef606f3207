/*
 * Runs the minisign tool through the shell to make a password-less key pair and signature files
 * inside a private temporary folder, and provides whole-file read and write helpers. TempDir owns
 * the folder, and SigningKeys generates its key pair once in its constructor. Each sign call
 * rewrites the same payload and signature files there.
 */
#include "shell/updater/signing_keys.h"

#include <sodium.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ombrelan::test {
namespace fs = std::filesystem;

namespace {

void run_or_throw(const std::string& command) {
  // std::system returns nonzero both when the shell cannot run and when the command exits with an
  // error, so either case throws.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "ombrelan-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the path is kept only
  // after it succeeds.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests chmod the folder to 0555. Restoring owner rights first lets remove_all delete its
  // entries, and errors are dropped so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

SigningKeys::SigningKeys() {
  // -G makes a key pair and -W leaves the secret key without a password. Output is discarded, so
  // only the exit status reports failure.
  run_or_throw("minisign -G -W -p " + quoted(dir_.path() / "key.pub") + " -s " +
               quoted(dir_.path() / "key.sec") + " >/dev/null 2>&1");
  public_key_text_ = read_file(dir_.path() / "key.pub");
}

std::string SigningKeys::base64(std::string_view text) {
  // The encoded length counts a terminating NUL, and that NUL ends the string built below.
  std::vector<char> out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return std::string(out.data());
}

std::string SigningKeys::sign(std::string_view data, bool legacy, std::string_view trusted_comment) const {
  fs::path file = dir_.path() / "payload";
  fs::path signature = dir_.path() / "payload.minisig";
  write_file(file, data);
  // Deleting the earlier signature means the file read afterwards can only be the one this call's
  // minisign wrote.
  fs::remove(signature);
  // -l selects the legacy form, -x names the signature file and -t sets the trusted comment.
  run_or_throw("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(secret_key_file()) +
               " -m " + quoted(file) + " -x " + quoted(signature) + " -t '" + std::string(trusted_comment) +
               "' >/dev/null 2>&1");
  return read_file(signature);
}

}  // namespace ombrelan::test
