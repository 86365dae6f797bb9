/*
 * Checks how a device's alias is set, cleared, listed and refused, and what each change leaves in
 * the operation log. The tests go through set_device_alias and then compare three things: the
 * stored row, the logged payloads, and the operation count or clock state where nothing may
 * change. A device without a row and a device whose alias is null are kept apart throughout, which
 * is why the lookups return a nested optional.
 */
#include "notebook/identity.h"

#include <gtest/gtest.h>

#include "oplog/clock.h"
#include "base/db.h"
#include "base/error.h"
#include "base/sql.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::identity {
namespace {

constexpr std::string_view kLaptop = "01J00000000000000000000PC0";
// The largest possible ULID, so it sorts after the other devices in the roster.
constexpr std::string_view kPhone = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";

// A row whose alias was cleared (a NULL alias), unlike a device without a row.
const std::optional<std::optional<std::string>> kCleared{std::in_place};

// The count is in units, not bytes: 机 takes three bytes in UTF-8, so 66 of them make 198.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The members depend on each other in this order: the database lies in the directory and the clock
// is loaded from the database. Destruction runs in reverse, so the connection closes before the
// directory object is destroyed.
class IdentityTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  clock::Clock clock = clock::Clock::load(conn);

  // Sorted by hlc, so back() is the payload of the latest change.
  std::vector<std::string> alias_payloads(std::string_view device_id) {
    return query_rows(conn,
                      "SELECT payload FROM oplog WHERE entity = 'device' AND entity_id = ?1 AND kind = 'set_field' "
                      "ORDER BY hlc",
                      {device_id}, [](const Row& r) { return r.text(0); });
  }
  int64_t op_count() { return query_int(conn, "SELECT count(*) FROM oplog"); }
  std::optional<std::string> last_hlc() { return clock::read_sync_meta(conn, "last_hlc"); }
};

TEST_F(IdentityTest, AliasIsStoredAndRecordedTrimmed) {
  set_device_alias(conn, clock, kLaptop, "  \t笔记本 \u3000");
  EXPECT_EQ(select_device_alias(conn, kLaptop), std::optional<std::optional<std::string>>("笔记本"));
  EXPECT_EQ(alias_payloads(kLaptop), std::vector<std::string>{R"({"field":"alias","value":"笔记本"})"});
}

TEST_F(IdentityTest, EmptyWhiteSpaceOnlyOrAbsentAliasClears) {
  const std::optional<std::string_view> clearing[] = {"\u3000\u3000", "", std::nullopt};
  for (const auto& alias : clearing) {
    // A name is set first in each round because clearing an alias that is already null records
    // nothing.
    set_device_alias(conn, clock, kLaptop, "书房");
    set_device_alias(conn, clock, kLaptop, alias);
    EXPECT_EQ(select_device_alias(conn, kLaptop), kCleared);
    EXPECT_EQ(alias_payloads(kLaptop).back(), R"({"field":"alias","value":null})");
  }
  // Three rounds of one set and one clear give six operations.
  EXPECT_EQ(alias_payloads(kLaptop).size(), 6u);
}

TEST_F(IdentityTest, LengthLimitIsTwoHundredBytesAfterTrimming) {
  // 66 × 3 + 2 = 200 bytes, exactly the limit; the spaces added around it are not counted. Below,
  // 67 × 3 = 201 is refused, and neither a row nor an operation appears for that device.
  const std::string at_limit = repeat("机", 66) + "ab";
  set_device_alias(conn, clock, kLaptop, " " + at_limit + " ");
  EXPECT_EQ(select_device_alias(conn, kLaptop), std::optional<std::optional<std::string>>(at_limit));

  const int64_t ops = op_count();
  EXPECT_EQ(test::error_text([&] { set_device_alias(conn, clock, kPhone, repeat("机", 67)); }),
            "device alias 超长(201 字节 > 上限 200)");
  EXPECT_FALSE(select_device_alias(conn, kPhone).has_value());
  EXPECT_EQ(op_count(), ops);
}

// The comparison uses the trimmed text, so " 书房 " equals what is stored. Besides the log, the
// clock must stay put: no timestamp is used up by a change that is none.
TEST_F(IdentityTest, SettingTheStoredValueAgainIsANoOp) {
  set_device_alias(conn, clock, kLaptop, "书房");
  const int64_t ops = op_count();
  const auto hlc = last_hlc();
  const auto state = clock.state();
  set_device_alias(conn, clock, kLaptop, " 书房 ");
  EXPECT_EQ(op_count(), ops);
  EXPECT_EQ(last_hlc(), hlc);
  EXPECT_EQ(clock.state(), state);
}

// Having no row differs from having a null alias, so the first clear writes a row and an
// operation. The second finds the null already stored and does nothing.
TEST_F(IdentityTest, ClearingADeviceWithoutARowCreatesItOnce) {
  set_device_alias(conn, clock, kPhone, std::nullopt);
  EXPECT_EQ(select_device_alias(conn, kPhone), kCleared);
  EXPECT_EQ(alias_payloads(kPhone), std::vector<std::string>{R"({"field":"alias","value":null})"});
  const auto hlc = last_hlc();
  set_device_alias(conn, clock, kPhone, "");
  EXPECT_EQ(alias_payloads(kPhone).size(), 1u);
  EXPECT_EQ(last_hlc(), hlc);
}

TEST_F(IdentityTest, DeviceIdMustBeCanonical) {
  // One id in lower case, one a character short, and four containing I, L, O or U, which the ULID
  // alphabet leaves out.
  const std::string bad[] = {"01j00000000000000000000pc0", "01J00000000000000000000PC", "01J000000000000000000000I0",
                             "01J000000000000000000000L0", "01J000000000000000000000O0", "01J000000000000000000000U0"};
  for (const std::string& id : bad) {
    EXPECT_EQ(test::error_text([&] { set_device_alias(conn, clock, id, "x"); }),
              "设备 id 非规范形(须 26 位 ULID):" + id);
  }
  EXPECT_EQ(op_count(), 0);
  EXPECT_TRUE(list_device_aliases(conn).empty());
}

TEST_F(IdentityTest, RosterIsOrderedByDeviceId) {
  EXPECT_TRUE(list_device_aliases(conn).empty());
  set_device_alias(conn, clock, kPhone, "手机");
  set_device_alias(conn, clock, clock.device_id(), "本机");
  set_device_alias(conn, clock, kLaptop, "书房");
  set_device_alias(conn, clock, kLaptop, std::nullopt);
  std::vector<DeviceAlias> expected = {{std::string(kLaptop), std::nullopt},
                                       {clock.device_id(), "本机"},
                                       {std::string(kPhone), "手机"}};
  // The local device id is not fixed by the test, so its place between the other two is found by
  // sorting. The cleared laptop stays in the roster with a null alias.
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.device_id < b.device_id; });
  EXPECT_EQ(list_device_aliases(conn), expected);
}

TEST_F(IdentityTest, AFailedRecordRollsTheUpsertBack) {
  set_device_alias(conn, clock, kLaptop, "书房");
  // Makes every append to the log fail while the alias table stays writable. The two calls below
  // cover an existing row, which must keep its old name, and a new row, which must not remain.
  exec(conn, "CREATE TEMP TRIGGER refuse_ops BEFORE INSERT ON main.oplog BEGIN SELECT RAISE(ABORT, '日志已满'); END");
  EXPECT_EQ(test::error_text([&] { set_device_alias(conn, clock, kLaptop, "客厅"); }), "日志已满");
  EXPECT_EQ(test::error_text([&] { set_device_alias(conn, clock, kPhone, "手机"); }), "日志已满");
  EXPECT_EQ(select_device_alias(conn, kLaptop), std::optional<std::optional<std::string>>("书房"));
  EXPECT_FALSE(select_device_alias(conn, kPhone).has_value());
  EXPECT_FALSE(conn.in_transaction());
}

}  // namespace
}  // namespace qv::identity
