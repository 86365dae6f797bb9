// One HTTP(S) GET through libcurl, for the updater's manifest and download.
//
// Only https addresses are fetched, and plain http only from a loopback host (127.0.0.0/8,
// "localhost", [::1]), where nothing crosses a network; redirects may lead to https only. A body
// shorter than its announced length is a failure, never a short success.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::platform {

class FetchError : public std::runtime_error {
 public:
  explicit FetchError(const std::string& text) : std::runtime_error(text) {}
};

struct FetchProgress {
  std::function<void(std::optional<uint64_t> length)> started;  // once, before the first chunk
  std::function<void(size_t bytes)> chunk;                      // for each piece received
};

// True when the address may be fetched at all (the rule above).
bool fetch_allowed(const std::string& url);

// The body of a 2xx answer. Throws FetchError with a short English reason otherwise (refused
// address, connection failure, a status outside 2xx, a cut-off body, more than max_bytes).
std::vector<uint8_t> http_get(const std::string& url, const FetchProgress& progress = {},
                              uint64_t max_bytes = uint64_t(1) << 30, long timeout_seconds = 600);

}  // namespace qv::platform
