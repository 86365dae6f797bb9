// The account status a self-run relay reports: it has no tiers, no fast lane and no rate limit, so
// every account gets the same record, which a device reads as an unrestricted account. Only the
// time and the seat figures vary:
//
//   status_revision     1 (the record never changes meaning)
//   server_now          the time of sending, "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC)
//   configured_tier     none            effective_tier   "self-hosted"
//   expires_at          none (never)
//   seat_count          the account's devices now
//   seat_quota          the relay's --seat-limit
//   fastlane_used       0               fastlane_quota   2^64 - 1 (no limit)
//   restriction_reasons []              effective_rate_bps 2^64 - 1 (no limit)
//   period_start        "1970-01-01T00:00:00.000Z"
//   period_end          "9999-12-31T23:59:59.999Z" (one period without end)
//   data_plane          Open
#pragma once

#include <cstddef>

#include "relay/src/codec.h"

namespace qv::relay {

ServerMsg account_status(size_t seat_count, size_t seat_quota);

}  // namespace qv::relay
