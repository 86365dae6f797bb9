// Which connections the relay takes: a share per remote address, and a bound on those not logged in.
#include "relay/src/admission.h"

#include <gtest/gtest.h>

namespace qv::relay {
namespace {

TEST(RelayAdmission, PerAddressAndNotLoggedInBounds) {
  Admission a({std::chrono::seconds(10), 2, 3});
  EXPECT_FALSE(a.admit("10.0.0.1"));
  EXPECT_FALSE(a.admit("10.0.0.1"));
  EXPECT_EQ(a.admit("10.0.0.1"), "2 connections from 10.0.0.1 already");
  EXPECT_FALSE(a.admit("10.0.0.2"));
  // Three wait for their login: a fourth address is refused until one logs in.
  EXPECT_EQ(a.admit("10.0.0.3"), "3 connections not logged in already");
  a.logged_in();
  EXPECT_FALSE(a.admit("10.0.0.3"));
  EXPECT_EQ(a.unauthenticated(), 3u);
  // A logged-in connection still counts for its address; its end frees its share.
  EXPECT_TRUE(a.admit("10.0.0.1"));
  a.gone("10.0.0.1", true);
  EXPECT_EQ(a.unauthenticated(), 3u);
  a.gone("10.0.0.3", false);
  EXPECT_FALSE(a.admit("10.0.0.1"));
  a.gone("10.0.0.1", false);
  a.gone("10.0.0.1", false);
  a.gone("10.0.0.2", false);
  EXPECT_EQ(a.unauthenticated(), 0u);
  EXPECT_FALSE(a.admit("10.0.0.1"));
  EXPECT_FALSE(a.admit("10.0.0.1"));
}

}  // namespace
}  // namespace qv::relay
