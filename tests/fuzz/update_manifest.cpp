// Fuzzes what the self-update reads from outside: the manifest (the texts it must hold, the
// base64 of the signature file), the signature file itself, checked against a fixed key and
// payload, the public-key text, and the version numbers offered. The first byte picks the reader.
// A signature that verifies must be the very one the key made (the same signature bytes and trusted
// comment, whatever the file's other lines say); version precedence must be a total order.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/updater.h"
#include "base/error.h"
#include "base/util/base64.h"
#include "fuzz_support.h"
#include "platform/minisign.h"
#include "platform/semver.h"
#include "util/minisign_signer.h"

namespace {

using qv::fuzz::check;
using qv::platform::MinisignError;

constexpr std::string_view kCurrentVersion = "0.1.0";
constexpr std::string_view kPayload = "quorvel 0.2.0 for the fuzz target";
constexpr std::string_view kTrustedComment = "timestamp:1765000000";

std::span<const uint8_t> payload() { return {reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size()}; }

// The key that signed the kept inputs: seed bytes 1, 2, ..., 32.
const qv::test::MinisignSigner& signer() {
  static const qv::test::MinisignSigner made([] {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
    return seed;
  }());
  return made;
}

// The payload's signature file by the key: over its BLAKE2b-512 digest, or over the bytes.
const std::string& made_signature(bool prehashed) {
  static const std::string files[2] = {signer().sign(payload(), false, std::string(kTrustedComment)),
                                       signer().sign(payload(), true, std::string(kTrustedComment))};
  return files[prehashed];
}

const qv::platform::MinisignKey& key() {
  static const qv::platform::MinisignKey parsed = qv::platform::parse_minisign_key(signer().public_key_setting());
  return parsed;
}

// The second and fourth lines of a signature file, decoded (the signature and the global one).
std::array<std::vector<uint8_t>, 2> signature_lines(std::string_view file) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= file.size() && lines.size() < 4;) {
    size_t nl = file.find('\n', start);
    std::string_view line = file.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  check(lines.size() == 4);
  return {qv::util::base64_decode(lines[1]), qv::util::base64_decode(lines[3])};
}

void check_signature(std::string_view file) {
  std::string comment;
  try {
    comment = qv::platform::verify_minisign(key(), file, payload());
  } catch (const MinisignError& e) {
    check(e.kind != MinisignError::Kind::BadKey);
    return;
  }
  // Only the signature of the payload by the key verifies: the prehashed or the plain one.
  bool matched = false;
  for (bool prehashed : {true, false}) matched = matched || signature_lines(made_signature(prehashed)) == signature_lines(file);
  check(matched && comment == kTrustedComment);
}

void check_manifest(std::string_view body) {
  std::optional<qv::app::UpdateInfo> info;
  try {
    info = qv::app::parse_manifest(body, std::string(kCurrentVersion));
  } catch (const qv::Error&) {
    return;
  }
  check(info->current_version == kCurrentVersion);
  check_signature(info->signature);
}

void check_key(std::string_view text) {
  try {
    const qv::platform::MinisignKey parsed = qv::platform::parse_minisign_key(text);
    // A key that parses signs nothing it did not sign: the fixed payload's signature by our key
    // verifies under it only when it is our key.
    bool verifies = true;
    try {
      qv::platform::verify_minisign(parsed, made_signature(true), payload());
    } catch (const MinisignError&) {
      verifies = false;
    }
    check(verifies == (parsed.key_id == key().key_id && parsed.public_key == key().public_key));
  } catch (const MinisignError& e) {
    check(e.kind == MinisignError::Kind::BadKey);
  }
}

// The input's three NUL-separated parts as versions: precedence is reflexive, antisymmetric and
// transitive over those that parse.
void check_versions(std::string_view text) {
  std::vector<qv::platform::SemVer> versions;
  for (size_t start = 0; versions.size() < 3;) {
    size_t nul = text.find('\0', start);
    if (auto v = qv::platform::parse_semver(text.substr(start, nul == std::string_view::npos ? nul : nul - start)))
      versions.push_back(*v);
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  using qv::platform::compare_semver;
  for (const auto& a : versions) {
    check(compare_semver(a, a) == 0);
    for (const auto& b : versions) {
      check(compare_semver(a, b) == (0 <=> compare_semver(b, a)));
      for (const auto& c : versions) {
        if (compare_semver(a, b) <= 0 && compare_semver(b, c) <= 0) check(compare_semver(a, c) <= 0);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check_manifest(rest); break;
    case 1: check_signature(rest); break;
    case 2: check_key(rest); break;
    default: check_versions(rest); break;
  }
  return 0;
}
