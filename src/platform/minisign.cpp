/*
 * Reads minisign public keys and checks signature files against them with libsodium. Both readers
 * cut their text into lines, decode the base64 lines and test lengths before any byte is picked
 * out by position. Verification then runs from cheap to costly: format, algorithm, key id, the
 * signature over the data, and last the signature over the trusted comment. Each failure leaves as
 * a MinisignError whose kind tells which stage refused.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/util/base64.h"

namespace qv::platform {

namespace {

using Kind = MinisignError::Kind;

// The views point into the given text, which must outlive them. A final newline adds no empty
// line, and CRLF endings are accepted: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The caller picks the kind, so the same base64 failure is reported as a bad key or as a bad
// signature format.
std::vector<uint8_t> decode(std::string_view text, Kind kind, const char* what) {
  try {
    return util::base64_decode(text);
  } catch (const util::Base64Error&) {
    throw MinisignError(kind, std::string(what) + " is not base64");
  }
}

// The static runs sodium_init once, even with several threads calling. It returns 1 when the
// library was already started, so only a negative result is a failure.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw MinisignError(Kind::BadSignature, "libsodium could not start");
}

}  // namespace

MinisignKey parse_minisign_key(std::string_view text) {
  std::string file(text);
  // Text without the comment line is taken as the base64 of the whole file; after decoding, both
  // forms pass the same checks below.
  if (!text.starts_with("untrusted comment:")) {
    auto bytes = decode(text, Kind::BadKey, "the public key");
    file.assign(bytes.begin(), bytes.end());
  }
  auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    throw MinisignError(Kind::BadKey, "the public key is not a minisign public-key file");
  }
  auto raw = decode(lines[1], Kind::BadKey, "the public key");
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the copies below rely on this length.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') {
    throw MinisignError(Kind::BadKey, "the public key is not an Ed25519 minisign key");
  }
  MinisignKey key;
  std::copy(raw.begin() + 2, raw.begin() + 10, key.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), key.public_key.begin());
  return key;
}

std::string verify_minisign(const MinisignKey& key, std::string_view signature_file, std::span<const uint8_t> data) {
  ensure_sodium();
  auto lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    throw MinisignError(Kind::BadSignatureFormat, "the signature is not a minisign signature file");
  }
  auto sig = decode(lines[1], Kind::BadSignatureFormat, "the signature");
  auto global = decode(lines[3], Kind::BadSignatureFormat, "the global signature");
  // 74 is 2 + 8 + 64, so the key id at offset 2 and the signature at offset 10 lie within the
  // buffer.
  if (sig.size() != 74 || global.size() != crypto_sign_BYTES) {
    throw MinisignError(Kind::BadSignatureFormat, "the signature has the wrong length");
  }
  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd')) {
    throw MinisignError(Kind::BadSignatureFormat, "unknown signature algorithm");
  }
  // Compared before any signature check, so that a file signed with another key is reported as
  // WrongKey and not as BadSignature.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig.begin() + 2)) {
    throw MinisignError(Kind::WrongKey, "signed with another key");
  }
  const uint8_t* signature = sig.data() + 10;
  int rc;
  if (prehashed) {
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, digest, sizeof digest, key.public_key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, data.data(), data.size(), key.public_key.data());
  }
  if (rc != 0) throw MinisignError(Kind::BadSignature, "the signature does not verify");
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix. This ties the comment to this very signature, so it is returned
  // only after this check.
  std::vector<uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global.data(), signed_comment.data(), signed_comment.size(), key.public_key.data()) != 0) {
    throw MinisignError(Kind::BadSignature, "the trusted comment's signature does not verify");
  }
  return std::string(comment);
}

}  // namespace qv::platform
