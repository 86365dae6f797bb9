/*
 * Looks up pages in a table compiled into the program and unpacks them on request, and picks a
 * content type from a path's ending. Each lookup decompresses anew and returns its own string, so
 * nothing is cached or shared between calls. A path outside the table is an ordinary empty result,
 * while a stream that fails to decode panics.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/error.h"

namespace qv::platform {

namespace detail {
// Defined in the source generated from dist/ at build time.
extern const AssetEntry kAssetTable[];
extern const std::size_t kAssetCount;
}  // namespace detail

std::span<const AssetEntry> asset_table() { return {detail::kAssetTable, detail::kAssetCount}; }

std::optional<std::string> unpack_asset(std::string_view path) {
  auto table = asset_table();
  // lower_bound gives the first entry not below the path, which may be a different one, hence the
  // equality check after it.
  auto found = std::lower_bound(table.begin(), table.end(), path,
                                [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (found == table.end() || found->path != path) return std::nullopt;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) panic("brotli decoder");
  std::string out;
  size_t in_left = found->brotli.size();
  const uint8_t* in = found->brotli.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All the input is there from the start, so only a full chunk is a reason to go round again:
  // 40000 bytes come out as 16384, 16384 and 7232. A truncated stream ends the loop by asking for
  // more input, and panics below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t chunk[16384];
    size_t out_left = sizeof chunk;
    uint8_t* next = chunk;
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - out_left);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) panic("embedded asset " + std::string(path) + " does not decode");
  return out;
}

std::string mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml; charset=utf-8"}, {".png", "image/png"},
      {".woff2", "font/woff2"}};
  // Matching is case-sensitive and looks at the end only: "/a.js.map" and "/a.PNG" both fall
  // through to the default.
  for (auto [ext, type] : kTypes) {
    if (path.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace qv::platform
