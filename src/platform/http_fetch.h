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

// What went wrong, for the caller's own words; the error's text is the transport's raw detail.
enum class FetchFailure {
  RefusedAddress,  // the address is not one that may be fetched
  NoNetwork,       // no name resolves with no network interface up, or the network is unreachable
  HostNotFound,    // the host name did not resolve
  ConnectFailed,   // the host refused or could not be reached
  Timeout,
  BadCertificate,  // the server's TLS certificate did not verify
  HttpStatus,      // an answer outside 2xx
  CutOff,          // the body ended before its announced length, or the connection broke
  TooLarge,        // more than max_bytes
  Other,
};

class FetchError : public std::runtime_error {
 public:
  FetchError(FetchFailure failure, const std::string& text) : std::runtime_error(text), kind(failure) {}
  FetchFailure kind;
};

struct FetchProgress {
  std::function<void(std::optional<uint64_t> length)> started;  // once, before the first chunk
  std::function<void(size_t bytes)> chunk;                      // for each piece received
};

// True when the address may be fetched at all (the rule above).
bool fetch_allowed(const std::string& url);

// The failure a libcurl result code stands for: curl_code a CURLcode other than CURLE_OK, os_errno
// the system's error of the connection (CURLINFO_OS_ERRNO), network_up what network_interface_up
// said.
FetchFailure classify_transfer_failure(int curl_code, long os_errno, bool network_up);

// Whether a network interface other than loopback is up and running with an IPv4 or IPv6 address.
bool network_interface_up();

// The body of a 2xx answer. Throws FetchError otherwise: its kind, and libcurl's own English text or
// a short English reason of ours (refused address, a status outside 2xx, a cut-off body, more than
// max_bytes).
std::vector<uint8_t> http_get(const std::string& url, const FetchProgress& progress = {},
                              uint64_t max_bytes = uint64_t(1) << 30, long timeout_seconds = 600);

}  // namespace qv::platform
