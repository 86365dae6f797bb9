/*
 * Decides which addresses may act as the program's own pages or be handed to the system opener,
 * and builds the text a page is served or sent: its script digests, its security policy and its
 * event scripts. The address checks work on the text alone and refuse whatever they cannot parse.
 * For the policy, the digests are gathered from the page's HTML first and then passed to the
 * policy builder, so they must come from the same bytes that are served.
 */
#include "platform/page_policy.h"
#include "base/util/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "base/util/sha256.h"

namespace qv::platform {

namespace {

// Three bytes become four characters; one or two left over are padded with '='. The single byte
// 0x4D gives "TQ==", and a 32-byte digest gives 44 characters ending in one '='.
std::string base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (size_t rest = bytes.size() - i) {
    uint32_t n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}


// Empty when there is no colon, nothing before it, or a character a scheme cannot hold: "/a:b" has
// no scheme because of its slash. The result keeps its case and points into the given address.
std::string_view scheme_of(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (char c : uri.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return uri.substr(0, colon);
}

// Percent-decodes a file URI's path; none when an escape is malformed or decodes to NUL.
std::optional<std::string> file_uri_path(std::string_view uri) {
  std::string_view rest = uri.substr(uri.find(':') + 1);
  if (!rest.starts_with("///")) return std::nullopt;  // only local files, no host
  rest.remove_prefix(2);
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // Tested on the raw text, so an escaped "%3F" still yields a '?' within the file name.
    if (c == '?' || c == '#') break;
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
      return std::nullopt;
    char decoded = static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
    if (decoded == '\0') return std::nullopt;
    out.push_back(decoded);
    i += 2;
  }
  return out;
}

// Compares whole path parts, not characters: "/data/backups-old/x" is not inside "/data/backups".
// The folder itself counts as inside.
bool inside(const std::filesystem::path& candidate, const std::filesystem::path& folder) {
  auto c = candidate.lexically_normal();
  auto f = folder.lexically_normal();
  auto [fi, ci] = std::mismatch(f.begin(), f.end(), c.begin(), c.end());
  return fi == f.end() || (std::next(fi) == f.end() && fi->empty());  // "dir/" ends in an empty part
}

}  // namespace

std::optional<std::string> app_asset_path(std::string_view uri) {
  constexpr std::string_view kPrefix = "qv://app/";
  if (!uri.starts_with(kPrefix)) return std::nullopt;
  std::string_view path = uri.substr(kPrefix.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

bool page_origin_allowed(std::string_view uri) { return app_asset_path(uri).has_value(); }

bool opener_allows(std::string_view uri, const std::vector<std::filesystem::path>& folders) {
  std::string scheme = util::ascii_lower(scheme_of(uri));
  if (scheme == "http" || scheme == "https") return uri.substr(scheme.size()).starts_with("://");
  if (scheme == "mailto" || scheme == "tel") return true;
  if (scheme != "file") return false;
  auto path = file_uri_path(uri);
  if (!path) return false;
  // With no folders given, any_of is false and every file address is refused.
  std::filesystem::path target(*path);
  // ".." parts are resolved before the containment test, so "backups/../.." is outside.
  return std::any_of(folders.begin(), folders.end(), [&](const auto& folder) { return inside(target, folder); });
}

std::string csp_digest(std::string_view bytes) {
  auto digest = util::sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return "'sha256-" + base64(digest) + "'";
}

std::vector<std::string> inline_script_digests(std::string_view html) {
  std::vector<std::string> digests;
  // Tags are searched in a lowered copy, whose offsets also fit the original. The digest is taken
  // from the original, since the browser hashes the script exactly as written.
  std::string folded = util::ascii_lower(html);
  size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string_view tag = std::string_view(folded).substr(at, tag_end - at);
    size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    // Whitespace is required before "src=", so an attribute such as "data-src=" does not make a
    // script external.
    bool external = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                    tag.find("\nsrc=") != std::string_view::npos;
    // For "<script>a()</script>" tag_end is 7 and close is 11, so the 3 characters from 8 are
    // hashed.
    if (!external) digests.push_back(csp_digest(html.substr(tag_end + 1, close - tag_end - 1)));
    // Resuming at the end tag skips any "<script" that stands within the script's own text.
    at = close;
  }
  return digests;
}

std::string content_security_policy(const std::vector<std::string>& inline_digests) {
  // The digests must already be in the quoted form csp_digest returns; they are joined as they
  // are.
  std::string scripts = "script-src 'self'";
  for (const std::string& digest : inline_digests) scripts += " " + digest;
  return "default-src 'none'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src 'self'; media-src 'self' data: blob:; frame-src 'none'; worker-src 'none'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  auto literal = [](std::string_view text) {
    // Non-ASCII characters are escaped, and invalid UTF-8 is replaced, where the default handler
    // would throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  // The guard makes the script do nothing in a page that has not set up __qv_ipc.
  return "window.__qv_ipc&&window.__qv_ipc.dispatch(" + literal(event) + "," + literal(payload_json) + ");";
}

}  // namespace qv::platform
