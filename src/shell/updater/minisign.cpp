/*
 * Parses minisign public keys and signatures from text into fixed-size byte arrays, then checks a
 * file against them with libsodium's Ed25519. Parsing checks only layout, lengths and algorithm
 * tags. verify then matches the key id, checks the file signature over either the file or its
 * BLAKE2b-512 hash, and checks the global signature over the file signature plus the trusted
 * comment. Any input longer than the size cap is refused before it is split, and every failure
 * surfaces as an Error holding one sentence.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace ombrelan::shell::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Far above what minisign writes (its comments are capped at 1 KiB); keeps hostile input small.
constexpr std::size_t max_text_size = 16 * 1024;

// sodium_init runs once and its result is cached, so a failed initialisation makes every later
// verify throw too. A negative result means failure; 0 and 1 both mean ready.
void ensure_sodium() {
  static const int status = sodium_init();
  if (status < 0) throw Error("The signature library could not be initialised.");
}

// Splits text into lines, accepting "\n" or "\r\n" endings; a final newline ends no extra line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // For example, "a\r\nb\n" gives "a" and "b", and an empty text gives no lines. A blank line in
  // the middle stays as an empty entry.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::uint8_t> base64_decode(std::string_view text, std::string_view what) {
  // Leaves room for the decoded bytes with some spare: 56 characters (a 42-byte key) get 45 bytes,
  // and 100 characters (a 74-byte signature) get 78.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    throw Error("The " + std::string(what) + " is not valid Base64.");
  }
  out.resize(length);
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, const std::vector<std::uint8_t>& source,
               std::size_t offset) {
  // Callers check the source length first, so offset plus N stays inside it: 2 + 8 and 10 + 32 for
  // a 42-byte key.
  std::memcpy(target.data(), source.data() + offset, N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  // Bytes are printed from last to first, so an id whose bytes are 01, 02, ..., 08 reads
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text += digits[*it >> 4];
    text += digits[*it & 0x0f];
  }
  return text;
}

PublicKey parse_public_key(std::string_view text) {
  if (text.size() > max_text_size) throw Error("The public key is too long.");
  std::vector<std::string_view> lines = split_lines(text);
  std::size_t index = 0;
  // The untrusted comment is optional, so a bare key line is accepted too. After the key line,
  // only blank lines are allowed.
  if (!lines.empty() && lines[0].starts_with(untrusted_prefix)) {
    index = 1;
  }
  if (index >= lines.size()) throw Error("The public key has no key line.");
  for (std::size_t extra = index + 1; extra < lines.size(); ++extra) {
    if (!trim(lines[extra]).empty()) throw Error("The public key has unexpected lines.");
  }
  std::vector<std::uint8_t> raw = base64_decode(trim(lines[index]), "public key");
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  if (raw.size() != 42) throw Error("The public key has the wrong length.");
  if (raw[0] != 'E' || raw[1] != 'd') throw Error("The public key is not an Ed25519 minisign key.");
  PublicKey key;
  copy_into(key.key_id, raw, 2);
  copy_into(key.key, raw, 10);
  return key;
}

PublicKey decode_public_key(std::string_view base64_text) {
  if (base64_text.size() > max_text_size) throw Error("The public key is too long.");
  std::vector<std::uint8_t> raw = base64_decode(trim(base64_text), "public key");
  // The decoded bytes are themselves a key file's text, so they go through the same parser.
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Signature parse_signature(std::string_view text) {
  if (text.size() > max_text_size) throw Error("The signature is too long.");
  std::vector<std::string_view> lines = split_lines(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  if (lines.size() != 4) throw Error("The signature does not have the four lines of a minisign signature.");
  if (!lines[0].starts_with(untrusted_prefix)) {
    throw Error("The signature does not begin with an untrusted comment.");
  }
  if (!lines[2].starts_with(trusted_prefix)) {
    throw Error("The signature has no trusted comment.");
  }

  std::vector<std::uint8_t> raw = base64_decode(trim(lines[1]), "signature");
  // 2 algorithm bytes, 8 key id bytes and 64 signature bytes make 74.
  if (raw.size() != 74) throw Error("The signature has the wrong length.");
  Signature signature;
  if (raw[0] == 'E' && raw[1] == 'D') {
    signature.algorithm = Algorithm::prehashed;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    signature.algorithm = Algorithm::legacy;
  } else {
    throw Error("The signature uses an unsupported algorithm.");
  }
  copy_into(signature.key_id, raw, 2);
  copy_into(signature.signature, raw, 10);

  // The comment keeps its exact bytes after the prefix, trailing spaces included, because the
  // global signature covers them; split_lines has already removed any final "\r".
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::vector<std::uint8_t> global = base64_decode(trim(lines[3]), "global signature");
  if (global.size() != 64) throw Error("The global signature has the wrong length.");
  copy_into(signature.global_signature, global, 0);
  return signature;
}

void verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  ensure_sodium();
  // Checked first, so a file signed with a different key is reported with both ids rather than as
  // a bad signature.
  if (signature.key_id != key.key_id) {
    throw Error("The signature was made with the key " + key_id_text(signature.key_id) +
                ", not with the trusted key " + key_id_text(key.key_id) + ".");
  }

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int status = 0;
  if (signature.algorithm == Algorithm::prehashed) {
    // crypto_generichash is BLAKE2b, and at its maximum length of 64 bytes it gives the
    // BLAKE2b-512 digest that the "ED" form signs.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    status = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                         key.key.data());
  } else {
    status = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (status != 0) throw Error("The signature does not match the file.");

  // The global message is the 64 signature bytes followed by the comment text. A trusted comment
  // altered after signing therefore fails here, even when the file signature passed.
  std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    throw Error("The signature's trusted comment does not match its global signature.");
  }
}

}  // namespace ombrelan::shell::minisign
