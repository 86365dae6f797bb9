/*
 * Fills one fixed, unrestricted status record in which only the clock and the two seat figures
 * change from call to call.
 */
#include "relay/src/account_status.h"

#include <algorithm>
#include <limits>

#include "base/repo_time.h"

namespace qv::relay {

namespace {

// Clamps instead of letting the cast wrap: a quota of 2^32 would otherwise be reported as 0 seats,
// where this gives 4294967295.
uint32_t seats(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max())); }

}  // namespace

ServerMsg account_status(size_t seat_count, size_t seat_quota) {
  constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
  sync::transport::AccountStatusV1 status;
  status.status_revision = 1;
  status.server_now = repo::now_millis_text();
  status.effective_tier = "self-hosted";
  status.seat_count = seats(seat_count);
  status.seat_quota = seats(seat_quota);
  status.fastlane_quota = kNoLimit;
  status.effective_rate_bps = kNoLimit;
  status.period_start = "1970-01-01T00:00:00.000Z";
  status.period_end = "9999-12-31T23:59:59.999Z";
  status.data_plane = sync::transport::DataPlane::Open;
  return {std::move(status)};
}

}  // namespace qv::relay
