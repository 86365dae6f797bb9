// Which connections the relay takes: a share per remote address (IPv6 by its /64), a bound on
// those not logged in with a quarter of it kept for addresses a device logged in from, and one
// refusal line per address per interval.
#include "relay/src/admission.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::relay {
namespace {

using namespace std::chrono_literals;
const Admission::Clock::time_point kStart{};

ConnectionLimits limits(size_t per_address, size_t unauthenticated) {
  ConnectionLimits l;
  l.per_address = per_address;
  l.unauthenticated = unauthenticated;
  return l;
}

TEST(RelayAdmission, PerAddressAndNotLoggedInBounds) {
  Admission a(limits(2, 3));
  EXPECT_FALSE(a.admit(1, "10.0.0.1", kStart));
  EXPECT_FALSE(a.admit(2, "10.0.0.1", kStart));
  EXPECT_EQ(a.admit(3, "10.0.0.1", kStart), "2 connections from 10.0.0.1 already");
  EXPECT_FALSE(a.admit(4, "10.0.0.2", kStart));
  // Three wait for their login: a fourth address is refused until one logs in.
  EXPECT_EQ(a.admit(5, "10.0.0.3", kStart), "3 connections not logged in already");
  a.logged_in(1, false, kStart);
  EXPECT_FALSE(a.admit(6, "10.0.0.3", kStart));
  EXPECT_EQ(a.unauthenticated(), 3u);
  // A logged-in connection still counts for its address; its end frees its share.
  EXPECT_TRUE(a.admit(7, "10.0.0.1", kStart));
  a.gone(1);
  EXPECT_EQ(a.unauthenticated(), 3u);
  a.gone(6);
  EXPECT_FALSE(a.admit(8, "10.0.0.1", kStart));
  for (uint64_t conn : {2, 8, 4}) a.gone(conn);
  EXPECT_EQ(a.unauthenticated(), 0u);
  EXPECT_FALSE(a.admit(9, "10.0.0.1", kStart));
  EXPECT_FALSE(a.admit(10, "10.0.0.1", kStart));
}

TEST(RelayAdmission, AnIpv6AddressCountsByItsSlash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"192.0.2.7", "192.0.2.7"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_key(c.address), c.key) << c.address;
  Admission a(limits(2, 100));
  EXPECT_FALSE(a.admit(1, "2001:db8:1:2::1", kStart));
  EXPECT_FALSE(a.admit(2, "2001:db8:1:2::2", kStart));
  EXPECT_EQ(a.admit(3, "2001:db8:1:2::3", kStart), "2 connections from 2001:db8:1:2::/64 already");
  EXPECT_FALSE(a.admit(4, "2001:db8:1:3::1", kStart));
}

TEST(RelayAdmission, AQuarterIsKeptForAddressesADeviceLoggedInFromLately) {
  Admission a(limits(100, 8));
  // A device logs in from 10.0.0.9; strangers then fill six of the eight, and no more.
  EXPECT_FALSE(a.admit(1, "10.0.0.9", kStart));
  a.logged_in(1, true, kStart);
  a.gone(1);
  for (uint64_t conn = 10; conn < 16; ++conn) EXPECT_FALSE(a.admit(conn, "10.0.0." + std::to_string(conn), kStart));
  EXPECT_EQ(a.admit(16, "10.0.0.16", kStart), "6 connections not logged in already from addresses without a recent login");
  // The known address gets the kept quarter, and then the whole budget is used.
  EXPECT_FALSE(a.admit(20, "10.0.0.9", kStart + 29 * 24h));
  EXPECT_FALSE(a.admit(21, "10.0.0.9", kStart + 29 * 24h));
  EXPECT_EQ(a.admit(22, "10.0.0.9", kStart + 29 * 24h), "8 connections not logged in already");
  // An account creation (no device login) does not make an address known; 30 days on, it is a stranger.
  a.gone(20);
  a.gone(21);
  a.gone(10);
  EXPECT_FALSE(a.admit(23, "10.0.0.30", kStart));
  a.logged_in(23, false, kStart);
  EXPECT_FALSE(a.admit(24, "10.0.0.31", kStart));
  EXPECT_TRUE(a.admit(25, "10.0.0.30", kStart));
  EXPECT_TRUE(a.admit(26, "10.0.0.9", kStart + 30 * 24h));
  EXPECT_EQ(a.unauthenticated(), 6u);
}

// Known addresses restored from the state count as known for what is left of their 30 days; a
// device's login hands its address to the saver when new and again once a day, not at every login.
TEST(RelayAdmission, RestoredAddressesAreKnownAndLoginsAreStoredOnceADay) {
  struct Saver : KnownAddressSaver {
    std::vector<std::string> stored;
    void remember_address(KnownAddress address) override { stored.push_back(address.key); }
  } saver;
  Admission a(limits(100, 4));
  const std::chrono::system_clock::time_point wall{std::chrono::hours(500000)};
  a.restore_known({{"10.0.0.8", wall - 31 * 24h}, {"10.0.0.9", wall - 29 * 24h}}, kStart, wall);
  a.store_known_with(&saver);
  for (uint64_t conn = 1; conn <= 3; ++conn) EXPECT_FALSE(a.admit(conn, "10.0.0.8", kStart)) << "a stranger";
  EXPECT_TRUE(a.admit(4, "10.0.0.8", kStart));
  EXPECT_TRUE(a.admit(6, "10.0.0.9", kStart + 24h)) << "its 30 days have passed";
  EXPECT_FALSE(a.admit(5, "10.0.0.9", kStart));
  a.logged_in(5, true, kStart);
  a.logged_in(1, true, kStart);
  EXPECT_FALSE(a.admit(7, "10.0.0.8", kStart + 1h));
  a.logged_in(7, true, kStart + 1h);
  EXPECT_FALSE(a.admit(8, "10.0.0.8", kStart + 25h));
  a.logged_in(8, true, kStart + 25h);
  EXPECT_EQ(saver.stored, (std::vector<std::string>{"10.0.0.9", "10.0.0.8", "10.0.0.8"}));
}

TEST(RelayAdmission, RefusalsAreOneLinePerAddressPerInterval) {
  ConnectionLimits l = limits(1, 10);
  l.refusal_log_interval = 60s;
  Admission a(l);
  const std::string reason = "1 connections from 10.0.0.1 already";
  EXPECT_EQ(a.refusal_line("10.0.0.1", reason, kStart), "connections from 10.0.0.1 refused: " + reason);
  for (int i = 1; i < 1000; ++i) EXPECT_FALSE(a.refusal_line("10.0.0.1", reason, kStart + i * 50ms));
  EXPECT_TRUE(a.refusal_line("10.0.0.2", reason, kStart + 1s));  // each address has its own line
  EXPECT_EQ(a.refusal_line("10.0.0.1", reason, kStart + 60s),
            "connections from 10.0.0.1 refused: " + reason + " (999 more refused since the last line)");
  EXPECT_FALSE(a.refusal_line("10.0.0.1", reason, kStart + 61s));
}

// A flood of addresses costs a bounded record: past the cap the least recently seen address is
// forgotten (it has its line again), while one seen lately keeps its window.
TEST(RelayAdmission, TheRecordsPerAddressAreCappedByLeastRecentUse) {
  Admission a(limits(1, 10));
  const auto address = [](size_t n) { return fmt::format("10.{}.{}.{}", n >> 16 & 255, n >> 8 & 255, n & 255); };
  EXPECT_TRUE(a.refusal_line(address(0), "full", kStart));
  EXPECT_TRUE(a.refusal_line(address(1), "full", kStart));
  for (size_t n = 2; n <= Admission::kRememberedAddresses; ++n) {
    EXPECT_FALSE(a.refusal_line(address(1), "full", kStart + 1ms)) << "a recent address is kept";
    a.refusal_line(address(n), "full", kStart + 1ms);
  }
  EXPECT_TRUE(a.refusal_line(address(0), "full", kStart + 2ms)) << "the least recent one is forgotten";
  EXPECT_FALSE(a.refusal_line(address(1), "full", kStart + 2ms));
}

TEST(RelayLruMap, ForgetsTheLeastRecentlyUsedPastItsCapacity) {
  LruMap<std::string, int> map(2);
  map.put("a") = 1;
  map.put("b") = 2;
  EXPECT_EQ(*map.find("a"), 1);  // a is now the most recent
  map.put("c") = 3;
  EXPECT_EQ(map.find("b"), nullptr);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(*map.peek("a"), 1);
  map.erase("a");
  EXPECT_EQ(map.find("a"), nullptr);
  EXPECT_EQ(map.put("c", 9), 3) << "put keeps an existing entry";
}

}  // namespace
}  // namespace qv::relay
