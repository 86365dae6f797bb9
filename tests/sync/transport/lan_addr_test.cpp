/*
 * Runs check_ad_addr over a table of interface lists and address texts and expects either the
 * parsed address or one exact reject reason. Many texts break more than one rule, so the table
 * also fixes which reason wins. A second test requires the result not to depend on the order of
 * the interfaces.
 */
#include "sync/transport/lan_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::sync::lan {
namespace {

using R = AdAddrReject;

IfaceNet net(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix) { return {{a, b, c, d}, prefix}; }

struct Case {
  std::vector<IfaceNet> ifaces;
  std::string text;
  std::optional<R> reject;  // none: accepted
};

TEST(CheckAdAddr, RefusesAllButNeighboursInOrder) {
  const std::vector<IfaceNet> home = {net(10, 0, 0, 5, 8), net(192, 168, 1, 20, 24)};
  const std::vector<Case> cases = {
      {home, "192.168.1.30", std::nullopt},
      {home, "192.168.1.20", R::OwnAddress},
      {home, "10.0.0.5", R::OwnAddress},
      {home, "192.168.1.0", R::NetworkAddress},
      {home, "10.0.0.0", R::NetworkAddress},
      {home, "192.168.1.255", R::BroadcastAddress},
      {home, "10.255.255.255", R::BroadcastAddress},
      {home, "192.168.2.7", R::OffLink},
      {home, "172.16.0.1", R::OffLink},
      {home, "172.31.0.1", R::OffLink},  // private: passes the range test
      {home, "172.32.0.1", R::NotPrivate},
      {home, "172.15.255.255", R::NotPrivate},
      {home, "192.169.0.1", R::NotPrivate},
      {home, "11.0.0.1", R::NotPrivate},
      {home, "169.254.1.1", R::NotPrivate},
      {home, "203.0.113.9", R::NotPrivate},
      {home, "0.1.2.3", R::NotPrivate},
      {home, "255.255.255.255", R::NotPrivate},
      {home, "127.0.0.1", R::Loopback},
      {home, "127.1.2.3", R::Loopback},
      {home, "0.0.0.0", R::Unspecified},
      {home, "192.168.01.5", R::NotIpv4},
      {home, "192.168.1.5 ", R::NotIpv4},
      {home, "192.168.1.5:80", R::NotIpv4},
      {home, "192.168.1", R::NotIpv4},
      {home, "192.168.1.5.", R::NotIpv4},
      {home, "256.1.1.1", R::NotIpv4},
      {home, "1921.68.1.5", R::NotIpv4},
      {home, "+10.0.0.1", R::NotIpv4},
      {home, "fe80::1", R::NotIpv4},
      {home, "nas.local", R::NotIpv4},
      {home, "", R::NotIpv4},
      {home, "010.000.000.001", R::NotIpv4},  // 15 characters but leading zeros
      {home, "10.0.0.1       ", R::NotIpv4},  // 15 characters with blanks
      {home, "10.100.100.1000", R::NotIpv4},
      {home, "10.100.100.100 x", R::NotIpv4},  // 16 characters
      {{net(10, 0, 0, 4, 31)}, "10.0.0.5", std::nullopt},
      {{net(10, 0, 0, 4, 32)}, "10.0.0.5", R::OffLink},
      {{net(10, 1, 2, 3, 0)}, "172.20.9.9", std::nullopt},
      {{net(10, 1, 2, 3, 0)}, "10.1.2.3", R::OwnAddress},
      {{}, "192.168.1.30", R::OffLink},
      {{net(203, 0, 113, 4, 24)}, "203.0.113.9", R::NotPrivate},
      {{net(10, 0, 0, 0, 8)}, "10.0.0.0", R::OwnAddress},
  };
  for (const Case& c : cases) {
    AdAddrCheck got = check_ad_addr(c.ifaces, c.text);
    if (c.reject) {
      ASSERT_TRUE(std::holds_alternative<R>(got)) << c.text;
      EXPECT_EQ(std::get<R>(got), *c.reject) << c.text;
    } else {
      // An assertion rather than an expectation, because std::get on the wrong alternative would
      // throw.
      ASSERT_TRUE(std::holds_alternative<Ipv4>(got)) << c.text;
      EXPECT_EQ(std::get<Ipv4>(got), *parse_strict_ipv4(c.text)) << c.text;
    }
  }
}

TEST(CheckAdAddr, OrderOfRecordsDoesNotMatter) {
  std::vector<IfaceNet> a = {net(192, 168, 0, 1, 16), net(192, 168, 1, 20, 24)};
  std::vector<IfaceNet> b = {a[1], a[0]};
  for (const char* text : {"192.168.1.0", "192.168.1.255", "192.168.0.0", "192.168.2.9"}) {
    EXPECT_EQ(check_ad_addr(a, text), check_ad_addr(b, text)) << text;
  }
}

}  // namespace
}  // namespace qv::sync::lan
