/*
 * Checks minisign signature parsing and verification against keys and signatures made by the real
 * minisign tool at test time. A table of cases signs one payload afresh for each case and lets the
 * case alter the data, the signature text or the parsed key. It then runs parse_signature and
 * verify and compares the outcome with an expected error fragment, where an empty fragment means
 * success. Further tests read public keys from their file text, from their key line alone and from
 * their Base64 configuration form, and decode the built-in key.
 */
#include "shell/updater/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "shell/updater/signing_keys.h"
#include "shell/updater/updater.h"

namespace ombrelan::shell::minisign {
namespace {

using ::testing::HasSubstr;

// Replaces the text of line `index` (0-based) of a signature file.
std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
  // Walks the text line by line, copying each line except the one at `index`, and keeps every
  // newline that was there. For "a\nb\n" the loop runs three times, the last time over the empty
  // tail after the final newline, so index 2 appends the new text after that newline.
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; start <= text.size(); ++i) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += i == index ? line : text.substr(start, end - start);
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

// Skips `index` newlines and returns the text up to the next newline, or up to the end. For
// example, line_of("a\nb\n", 1) starts at offset 2 and returns "b".
std::string line_of(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

struct Case {
  const char* name;
  bool legacy;
  // Changes the data, the signature text or the key before verification.
  std::function<void(std::string& data, std::string& signature, PublicKey& key)> change;
  const char* error;  // empty: verification succeeds
};

TEST(Minisign, VerifiesSignaturesMadeByMinisign) {
  test::SigningKeys keys;
  test::SigningKeys other_keys;
  // The length 20 takes the literal's bytes exactly, and the 5000 'x' bytes after it put offset
  // 100, flipped by the tampering case, inside the padding.
  const std::string payload = std::string("ELF\x7f update payload\n", 20) + std::string(5000, 'x');

  const Case cases[] = {
      {"prehashed", false, [](auto&, auto&, auto&) {}, ""},
      {"legacy", true, [](auto&, auto&, auto&) {}, ""},
      {"prehashed, CRLF line ends",
       false,
       [](auto&, std::string& sig, auto&) {
         std::string crlf;
         for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         sig = crlf;
       },
       ""},
      {"tampered file", false, [](std::string& data, auto&, auto&) { data[100] ^= 1; },
       "does not match the file"},
      {"tampered file, legacy", true, [](std::string& data, auto&, auto&) { data += "!"; },
       "does not match the file"},
      {"empty file", false, [](std::string& data, auto&, auto&) { data.clear(); }, "does not match the file"},
      {"another key",
       false,
       [&](auto&, auto&, PublicKey& key) { key = parse_public_key(other_keys.public_key_text()); },
       "not with the trusted key"},
      {"same key bytes, other key id",
       false,
       [](auto&, auto&, PublicKey& key) { key.key_id[0] ^= 0xff; },
       "not with the trusted key"},
      {"altered trusted comment",
       false,
       [](auto&, std::string& sig, auto&) { sig = replace_line(sig, 2, "trusted comment: file:other"); },
       "trusted comment does not match"},
      {"malformed Base64 in the signature line",
       false,
       [](auto&, std::string& sig, auto&) { sig = replace_line(sig, 1, line_of(sig, 1) + "*"); },
       "not valid Base64"},
      {"malformed Base64 in the global signature",
       false,
       [](auto&, std::string& sig, auto&) { sig = replace_line(sig, 3, "!!" + line_of(sig, 3)); },
       "not valid Base64"},
      {"prehashed marker turned into legacy",
       false,
       [](auto&, std::string& sig, auto&) {
         // "RUR" -> "RWR" flips the algorithm bytes from "ED" to "Ed" without touching the rest.
         std::string line = line_of(sig, 1);
         line[1] = 'W';
         sig = replace_line(sig, 1, line);
       },
       "does not match the file"},
      {"missing trusted comment",
       false,
       [](auto&, std::string& sig, auto&) { sig = replace_line(sig, 2, "comment: file:update"); },
       "no trusted comment"},
      {"truncated", false, [](auto&, std::string& sig, auto&) { sig = sig.substr(0, sig.find("trusted")); },
       "four lines"},
  };

  // Each case gets a fresh signature and key, so one case's changes never leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = payload;
    std::string signature_text = keys.sign(payload, c.legacy);
    PublicKey key = parse_public_key(keys.public_key_text());
    c.change(data, signature_text, key);
    try {
      Signature signature = parse_signature(signature_text);
      verify(key, signature, data);
      // Reached only when nothing threw, so a case that expected an error fails here.
      EXPECT_STREQ(c.error, "") << "verification passed";
      EXPECT_EQ(signature.algorithm, c.legacy ? Algorithm::legacy : Algorithm::prehashed);
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      // HasSubstr("") matches any message, so this check is what makes an unexpected error in a
      // success case fail the test.
      EXPECT_STRNE(c.error, "") << e.what();
    }
  }
}

TEST(Minisign, ReadsPublicKeysInBothForms) {
  test::SigningKeys keys;
  PublicKey from_file = parse_public_key(keys.public_key_text());
  // The file form and the Base64 form must decode to the same key id and key bytes.
  PublicKey from_base64 = decode_public_key(keys.public_key_base64());
  EXPECT_EQ(from_file.key_id, from_base64.key_id);
  EXPECT_EQ(from_file.key, from_base64.key);
  // The comment minisign writes names the same key id (minisign drops leading zeros).
  const std::string id = key_id_text(from_file.key_id);
  // Strips leading zeros from the key id but keeps at least one character. An id "00ab..." is
  // searched as "ab...", and an id made of zeros alone is searched as "0".
  EXPECT_THAT(keys.public_key_text(),
              HasSubstr("minisign public key " + id.substr(std::min(id.find_first_not_of('0'), id.size() - 1))));
  // The key line alone is accepted too.
  PublicKey from_line = parse_public_key(line_of(keys.public_key_text(), 1));
  EXPECT_EQ(from_line.key, from_file.key);

  // Empty text, a comment with no key line, a key line with a non-Base64 character, and a Base64
  // key line too short to hold a key; each must throw.
  const char* bad_keys[] = {"", "untrusted comment: x\n", "untrusted comment: x\nRWQ*\n",
                            "untrusted comment: x\nRWRTv+/9bRdjnZ71\n"};
  for (const char* bad : bad_keys) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_public_key(bad), Error);
  }
  EXPECT_THROW(decode_public_key("not base64!"), Error);
}

TEST(Minisign, BuiltInPublicKeyDecodes) {
  const std::string configured = updater::default_public_key();
  // The configured key is in the same Base64 form as public_key_base64, so it goes through
  // decode_public_key.
  EXPECT_EQ(configured.size(), 152u);
  PublicKey key = decode_public_key(configured);
  EXPECT_EQ(key_id_text(key.key_id).size(), 16u);
  EXPECT_NE(key.key, decltype(key.key){});
}

}  // namespace
}  // namespace ombrelan::shell::minisign
