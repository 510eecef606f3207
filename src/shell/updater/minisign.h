#pragma once

// Minisign public keys and signatures: parsing and verification (Ed25519 through libsodium).
//
// A public key file is two lines: "untrusted comment: ..." and the Base64 of "Ed", an 8-byte key id
// and the 32-byte Ed25519 key. A signature file is four lines: an untrusted comment, the Base64 of
// the algorithm ("ED": the signature covers the BLAKE2b-512 hash of the file; "Ed": the legacy form
// that covers the file itself), the key id and the 64-byte signature, then "trusted comment: ..."
// and the Base64 of the global signature, which covers the file signature followed by the trusted
// comment's text. Verification checks the key id, the file signature and the global signature.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ombrelan::shell::minisign {

// Every parse or verification failure; what() is one English sentence.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { legacy, prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits, most significant byte first.
std::string key_id_text(const KeyId& id);

// Parses a public key file's text, or its key line alone.
PublicKey parse_public_key(std::string_view text);

// Parses the Base64 of a public key file's text (the form the application configuration holds).
PublicKey decode_public_key(std::string_view base64_text);

// Parses a signature file's text.
Signature parse_signature(std::string_view text);

// Verifies `data` against the signature and key; throws Error when anything does not match.
void verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace ombrelan::shell::minisign
