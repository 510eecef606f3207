#pragma once

// A minisign key pair made at test time with Debian's `minisign` in a private temporary folder
// (no secret key is ever kept in the repository), and helpers to sign data with it.

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrelan::test {

// A fresh, empty temporary folder, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view data);

class SigningKeys {
 public:
  SigningKeys();
  // The public key file's text, and its Base64 (the configuration's form).
  const std::string& public_key_text() const { return public_key_text_; }
  std::string public_key_base64() const { return base64(public_key_text_); }
  static std::string base64(std::string_view text);
  // The secret key file (without a password).
  std::filesystem::path secret_key_file() const { return dir_.path() / "key.sec"; }
  // The signature file's text for `data`; the default comment is that of a release of version 0.2.0.
  std::string sign(std::string_view data, bool legacy = false,
                   std::string_view trusted_comment = "version:0.2.0") const;

 private:
  TempDir dir_;
  std::string public_key_text_;
};

}  // namespace ombrelan::test
