// The embedded pages: every file of dist/, compressed with Brotli at build time into a table that
// is compiled into the executable. No page file exists on disk at run time.
//
// The table is sorted by path, so a lookup is one binary search over a handful of entries; paths
// begin with "/" and are matched exactly (no normalisation: "/./index.html" is not "/index.html").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::platform {

struct AssetEntry {
  std::string_view path;
  std::span<const uint8_t> brotli;  // RFC 7932 stream
};

// All entries, sorted by path (generated at build time).
std::span<const AssetEntry> asset_table();

// The unpacked bytes of the asset at exactly this path; none for a path outside the table. A stored
// stream that does not decode is a broken build (a panic).
std::optional<std::string> unpack_asset(std::string_view path);

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", ... by extension; text types carry
// the charset. Unknown extensions are "application/octet-stream".
std::string mime_type(std::string_view path);

}  // namespace qv::platform
