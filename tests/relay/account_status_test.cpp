// The one account status a self-run relay reports, as a device decodes it.
#include "relay/src/account_status.h"

#include <gtest/gtest.h>

#include "relay/src/codec.h"

namespace qv::relay {
namespace {

TEST(RelayAccountStatus, OneUnrestrictedRecordForEveryAccount) {
  const auto decoded = sync::transport::decode_server_msg(encode_server_msg(account_status(3, 16)));
  ASSERT_TRUE(decoded);
  const auto& s = std::get<sync::transport::AccountStatusV1>(decoded->kind);
  EXPECT_EQ(s.status_revision, 1u);
  EXPECT_EQ(s.server_now.size(), 24u);
  EXPECT_EQ(s.server_now.back(), 'Z');
  EXPECT_EQ(s.configured_tier, std::nullopt);
  EXPECT_EQ(s.effective_tier, "self-hosted");
  EXPECT_EQ(s.expires_at, std::nullopt);
  EXPECT_EQ(s.seat_count, 3u);
  EXPECT_EQ(s.seat_quota, 16u);
  EXPECT_EQ(s.fastlane_used, 0u);
  EXPECT_EQ(s.fastlane_quota, UINT64_MAX);
  EXPECT_TRUE(s.restriction_reasons.empty());
  EXPECT_EQ(s.effective_rate_bps, UINT64_MAX);
  EXPECT_EQ(s.period_start, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(s.period_end, "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(s.data_plane, sync::transport::DataPlane::Open);
  // A seat limit past what the record's field holds is reported as its largest value.
  EXPECT_EQ(std::get<sync::transport::AccountStatusV1>(account_status(1, size_t{1} << 40).kind).seat_quota, UINT32_MAX);
}

}  // namespace
}  // namespace qv::relay
