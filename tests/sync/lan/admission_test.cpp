/*
 * Checks how many inbound LAN connections may be admitted, using a hand-moved clock instead of
 * real time. An admission takes a token and an in-flight slot, both held through the returned
 * permit. Destroying the permit frees the slot, and its token returns unless the permit was marked
 * failed or revoked.
 */
#include "sync/lan/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::sync::lan_net {
namespace {

struct Rig {
  // Declared before `lan` so it is initialised when the clock callback is handed over; that
  // callback captures `this`, so a copied or moved Rig would still read the old object's time.
  uint64_t now = 1'000'000;
  std::shared_ptr<InboundAdmission> lan = InboundAdmission::create([this] { return now; });
};

std::string ip(int i) { return "127.0.0." + std::to_string(i); }

TEST(LanAdmission, EightInFlightAndTwoPerAddress) {
  Rig rig;
  std::vector<InboundPermit> held;
  for (int i = 1; i <= 11; ++i)
    if (auto p = rig.lan->admit_inbound(ip(i))) held.push_back(std::move(*p));
  EXPECT_EQ(held.size(), 8u);  // tokens remain; the in-flight bound refuses 9 to 11
  EXPECT_GE(rig.lan->tokens(), 2.0);
  held.clear();
  EXPECT_EQ(rig.lan->in_flight(), 0u);

  auto a = rig.lan->admit_inbound(ip(9));
  auto b = rig.lan->admit_inbound(ip(9));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(rig.lan->admit_inbound(ip(9)));
  EXPECT_TRUE(rig.lan->admit_inbound("::1"));  // another address is counted apart
  // `b` still holds one of the two slots for this address, so exactly one becomes free.
  a.reset();
  EXPECT_TRUE(rig.lan->admit_inbound(ip(9)));
}

TEST(LanAdmission, FailedBurstEmptiesTheBucketThenTenPerSecond) {
  Rig rig;
  int admitted = 0;
  for (int i = 0; i < 30; ++i) {
    // Each permit dies within its iteration and every address is new, so only the token count can
    // refuse: 10 pass, 20 do not.
    if (auto p = rig.lan->admit_inbound(ip(i % 200 + 1))) {
      p->mark_failed();
      ++admitted;
    }
  }
  EXPECT_EQ(admitted, 10);
  EXPECT_FALSE(rig.lan->admit_inbound(ip(50)));
  rig.now += 100;  // one token back
  auto held = rig.lan->admit_inbound(ip(51));  // held: a permit that ends blameless returns its token
  EXPECT_TRUE(held);
  EXPECT_FALSE(rig.lan->admit_inbound(ip(52)));
  rig.now -= 5000;  // a clock reading earlier refills nothing
  EXPECT_FALSE(rig.lan->admit_inbound(ip(53)));
  EXPECT_GE(rig.lan->tokens(), 0.0);
}

TEST(LanAdmission, TokensComeBackOnlyWithoutBlame) {
  struct Case {
    const char* name;
    bool failed;
    bool revoked;
    double after;
  } cases[] = {{"linked or reaped", false, false, 10.0}, {"failed or timed out", true, false, 9.0},
               {"revoked", false, true, 9.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    {
      // The permit must end before the checks below; the frozen clock rules out refill, so 9.0
      // means its token was kept.
      auto p = rig.lan->admit_inbound(ip(1));
      ASSERT_TRUE(p);
      if (c.failed) p->mark_failed();
      if (c.revoked) rig.lan->revoke(p->id());
    }
    EXPECT_DOUBLE_EQ(rig.lan->tokens(), c.after);
    EXPECT_EQ(rig.lan->in_flight(), 0u);
  }
}

}  // namespace
}  // namespace qv::sync::lan_net
