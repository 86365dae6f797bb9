/*
 * Fetches one address into memory with a blocking libcurl transfer and turns each way it can fail
 * into a FetchError. http_get checks the address, sets up the handle and runs it; during the run
 * libcurl hands the body to on_data, which fills the Transfer on http_get's stack and reports
 * progress. Only after the run are the size limit, libcurl's result, the HTTP status and the
 * length judged, in that order, so the body of an error status also passes through on_data and the
 * progress callbacks.
 */
#include "platform/http_fetch.h"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace qv::platform {

namespace {

// State shared between http_get and on_data for one transfer. It borrows the progress callbacks
// and the curl handle and owns only the body.
struct Transfer {
  const FetchProgress* progress;
  uint64_t max_bytes;
  CURL* curl;
  std::vector<uint8_t> body;
  bool started = false;
  bool too_long = false;
};

// Runs before each chunk and once more after a successful transfer; the flag lets only the first
// call through. libcurl reports -1 for an unknown length, which becomes nullopt.
void announce(Transfer& t) {
  if (t.started) return;
  t.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t.progress->started) t.progress->started(length >= 0 ? std::optional<uint64_t>(length) : std::nullopt);
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Tested before appending, so the body never grows past the limit: with a limit of 10 and 8
  // bytes held, a chunk of 2 fits and a chunk of 3 ends the transfer.
  if (t.body.size() + n > t.max_bytes) {
    t.too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  announce(t);
  t.body.insert(t.body.end(), data, data + n);
  if (t.progress->chunk) t.progress->chunk(n);
  return n;
}

bool loopback_host(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

FetchFailure classify_transfer_failure(int curl_code, long os_errno, bool network_up) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // With no interface up, no name resolves: the cause is the missing network, not the host.
      return network_up ? FetchFailure::HostNotFound : FetchFailure::NoNetwork;
    case CURLE_COULDNT_CONNECT:
      // Loopback connects without any network, so only the system's error tells.
      return os_errno == ENETUNREACH || os_errno == ENETDOWN ? FetchFailure::NoNetwork : FetchFailure::ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return FetchFailure::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
      return FetchFailure::BadCertificate;
    // http_get throws for CURLE_PARTIAL_FILE itself, with byte counts, before it asks here.
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return FetchFailure::CutOff;
    default:
      return FetchFailure::Other;
  }
}

// getifaddrs lists one entry per interface address, and an entry may have no address at all, hence
// the null test. The first match ends the loop.
bool network_interface_up() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // unknown: do not blame the network
  bool up = false;
  for (ifaddrs* i = list; i && !up; i = i->ifa_next) {
    const bool inet = i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6);
    up = inet && (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING) && !(i->ifa_flags & IFF_LOOPBACK);
  }
  ::freeifaddrs(list);
  return up;
}

bool fetch_allowed(const std::string& url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string authority = url.substr(7, url.find_first_of("/?#", 7) - 7);
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                : authority.substr(0, authority.find(':'));
  return loopback_host(host);
}

std::vector<uint8_t> http_get(const std::string& url, const FetchProgress& progress, uint64_t max_bytes,
                              long timeout_seconds) {
  if (!fetch_allowed(url)) throw FetchError(FetchFailure::RefusedAddress, fmt::format("refused address {}", url));
  // Runs once per process; a failed start is remembered, and later calls throw as well.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw FetchError(FetchFailure::Other, "libcurl could not start");
  CURL* curl = curl_easy_init();
  if (!curl) throw FetchError(FetchFailure::Other, "libcurl could not start");
  Transfer t{&progress, max_bytes, curl, {}};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // fetch_allowed sees only the first address, so this option is what holds redirects to https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorvel-updater");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(curl);
  // The handle's details must be read before curl_easy_cleanup frees it.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t expected = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_cleanup(curl);
  auto cut_off = [&] {
    return FetchError(FetchFailure::CutOff,
                      fmt::format("cut off after {} of {} bytes", t.body.size(), static_cast<int64_t>(expected)));
  };
  // Comes before the result code, because the stop made by on_data arrives as CURLE_WRITE_ERROR
  // and would otherwise be classified as Other.
  if (t.too_long) throw FetchError(FetchFailure::TooLarge, fmt::format("more than {} bytes", max_bytes));
  if (rc == CURLE_PARTIAL_FILE) throw cut_off();
  if (rc != CURLE_OK) {
    throw FetchError(classify_transfer_failure(rc, os_errno, network_interface_up()),
                     error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  if (status < 200 || status > 299) throw FetchError(FetchFailure::HttpStatus, fmt::format("HTTP status {}", status));
  // An unknown length (-1) skips this check.
  if (expected >= 0 && static_cast<uint64_t>(expected) != t.body.size()) throw cut_off();
  announce(t);  // an empty body still starts
  return std::move(t.body);
}

}  // namespace qv::platform
