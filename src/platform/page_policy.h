// What the shell lets the pages do, and what it lets reach them. The pages show text that other
// devices wrote, so a page is treated as able to go wrong:
//
// - Only the embedded pages (origin "qv://app") may call the native side; a view showing anything
//   else is refused, and navigation away from that origin is refused (links go to the opener).
// - Every page is served with a strict content security policy: scripts only from the embedded
//   assets plus the page's own inline scripts, each admitted by its SHA-256 digest; no eval, no
//   frames, no plug-ins, no network.
// - The opener hands only http, https, mailto and tel addresses to the system, plus file addresses
//   inside folders the program names (the backup folder, once backups exist).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

inline constexpr std::string_view kPageScheme = "qv";
inline constexpr std::string_view kAppOrigin = "qv://app";

// The asset path ("/index.html") of an address of the embedded pages, query and fragment dropped;
// none for any other address.
std::optional<std::string> app_asset_path(std::string_view uri);

// True when a view showing this address may call the native side.
bool page_origin_allowed(std::string_view uri);

// True when the opener may hand this address to the system: http, https, mailto, tel (scheme
// case-insensitive), or a file:// address inside one of the folders.
bool opener_allows(std::string_view uri, const std::vector<std::filesystem::path>& folders = {});

// "'sha256-<base64>'" of every inline script (a <script> element without a src attribute) of the
// page, in document order.
std::vector<std::string> inline_script_digests(std::string_view html);

// The CSP source form of a digest: "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string csp_digest(std::string_view bytes);

// The policy served with every page, admitting the given inline-script digests.
std::string content_security_policy(const std::vector<std::string>& inline_digests);

// The script that delivers one event to a page. The payload enters the script only as a JSON string
// literal (ASCII-escaped) that the page parses, so no payload can become code.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace qv::platform
