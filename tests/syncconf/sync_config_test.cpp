/*
 * Exercises the sync settings kept as key/value rows in sync_meta: binding a space to an account,
 * loading the binding, changing the server address, moving the push mark and clearing. Each
 * fixture test gets its own database and key file, prepares rows by direct SQL where it needs
 * them, and compares results or the rows left behind. The key file has to be selected before keys
 * are protected or loaded. Refusals are checked by their exact text, and a refused binding must
 * leave the rows as they were. Address normalization needs no database and is tested apart.
 */
#include "syncconf/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/db.h"
#include "base/error.h"
#include "base/platform/protect.h"
#include "base/sql.h"
#include "util/errors.h"
#include "fixtures/sync_keys.h"
#include "util/temp_dir.h"
#include "base/util/text.h"
#include "base/util/timefmt.h"
#include "base/util/wallclock.h"

namespace qv::sync::transport {
namespace {

using qv::test::kDeviceId;
constexpr std::string_view kAccount = "01HZY3M7Q8R9S0T1V2W3X4Y5AA";

using qv::test::kAccKey;
using qv::test::kDevKey;
using qv::test::key_of;

// A space database with the clock's two rows, under a per-test key file.
class SyncConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::use_key_file(dir_.file(std::string(platform::kKeyFileName)));
    conn_ = open_space("space.sqlite3");
  }
  void TearDown() override { platform::set_protector(nullptr); }

  // A migrated space database with the rows the clock creates at its first start.
  Conn open_space(const std::string& name, bool with_device_id = true) {
    Conn conn = db::open(dir_.file(name));
    if (with_device_id) put(conn, "device_id", kDeviceId);
    put(conn, "last_hlc", "018f00000000-00000000");
    return conn;
  }
  // A plain INSERT, so putting a key that already has a row fails on the UNIQUE constraint;
  // meta_set is the way to replace one.
  static void put(const Conn& conn, std::string_view key, std::string_view value) {
    exec(conn, "INSERT INTO sync_meta (key, value) VALUES (?1, ?2)", {key, value});
  }
  void put(std::string_view key, std::string_view value) { put(conn_, key, value); }
  // The map is ordered by key, so comparing two snapshots does not depend on scan order, and
  // iterating gives the keys sorted.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : query_rows(conn_, "SELECT key, value FROM sync_meta", {},
                                   [](const Row& r) { return std::pair(r.text(0), r.text(1)); }))
      out[k] = v;
    return out;
  }
  // The address ends in a slash so that a test can tell an address stored as passed from one
  // stored trimmed.
  void bind(bool bootstrapped = false) {
    store_account(conn_, kAccount, kAccKey, kDevKey, "wss://relay.example/", bootstrapped);
  }

  test::TempDir dir_;
  Conn conn_;
};

TEST_F(SyncConfigTest, IdentityLoadsAllOrNone) {
  const std::string acc_protected = protected_key_text(kAccKey);
  const std::string dev_protected = protected_key_text(kDevKey);
  const std::string acc_raw = util::hex_lower(kAccKey);
  std::string acc_raw_upper = acc_raw;
  for (char& c : acc_raw_upper) c = static_cast<char>(std::toupper(c));
  // Properly protected but one byte short of a key, so it has to be refused for the length of what
  // it protects.
  const std::string short_key = util::hex_lower(platform::protect(std::vector<uint8_t>(31, 7)));
  // A real key under a different key file: the hex is well formed, and what fails is unprotecting
  // it with this test's file.
  const std::string foreign_key =
      util::hex_lower(platform::key_file_protector(dir_.file("another-user.key"))->protect(kAccKey));
  std::string tampered = acc_protected;
  // Changes one hex digit, the high half of byte 20, and leaves the text valid hex of the same
  // length.
  tampered[40] = tampered[40] == '0' ? '1' : '0';

  using Keys = std::map<std::string, std::string>;
  auto bound = [&](std::string k_acc, std::string device_key) {
    return Keys{{"account_id", std::string(kAccount)}, {"k_acc", k_acc}, {"device_key", device_key},
                {"server_url", "wss://relay.example"}};
  };
  struct Case {
    const char* name;
    Keys keys;
    bool drop_device_id;
    std::string error;  // empty: loads; then unbound when keys is empty
  };
  const std::string partial(kPartialConfigText), bad_key(kBadKeyText), no_device(kMissingDeviceIdText);
  // Either none of the four binding rows exists, or all four must, with both keys readable and a
  // device_id present. The account key may be 64 hex digits in either case or the protected form;
  // 63 and 65 digits are neither. A bad device key refuses the whole identity even when the
  // account key is good.
  const Case cases[] = {
      {"fresh space", {}, false, ""},
      {"protected keys", bound(acc_protected, dev_protected), false, ""},
      {"raw lower-case hex from an earlier store", bound(acc_raw, dev_protected), false, ""},
      {"raw upper-case hex", bound(acc_raw_upper, dev_protected), false, ""},
      {"only server_url left", {{"server_url", "wss://x"}}, false, partial},
      {"three of four", [&] { Keys k = bound(acc_raw, acc_raw); k.erase("device_key"); return k; }(), false, partial},
      {"device_id missing", bound(acc_raw, dev_protected), true, no_device},
      {"63 hex characters", bound(acc_raw.substr(1), dev_protected), false, bad_key},
      {"65 hex characters", bound(acc_raw + "a", dev_protected), false, bad_key},
      {"64 characters, not all hex", bound(acc_raw.substr(1) + "g", dev_protected), false, bad_key},
      {"not hex at all", bound("k_acc", dev_protected), false, bad_key},
      {"protected form altered", bound(tampered, dev_protected), false, bad_key},
      {"protects 31 bytes", bound(short_key, dev_protected), false, bad_key},
      {"protected under another user's key", bound(foreign_key, dev_protected), false, bad_key},
      {"device key bad, account key good", bound(acc_protected, acc_raw.substr(2)), false, bad_key},
  };
  // The clean-up in the loop keeps device_id, so the case without one needs a database that never
  // had it.
  Conn without_device_id = open_space("no-device.sqlite3", /*with_device_id=*/false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Conn& conn = c.drop_device_id ? without_device_id : conn_;
    // Removes the previous case's rows. last_hlc goes too, so the cases that load also show that
    // loading does not need it.
    exec(conn, "DELETE FROM sync_meta WHERE key <> 'device_id'");
    for (const auto& [k, v] : c.keys) put(conn, k, v);

    if (!c.error.empty()) {
      EXPECT_EQ(qv::test::error_text([&] { load_identity(conn); }), c.error);
      continue;
    }
    std::optional<SyncIdentity> id = load_identity(conn);
    // Having no binding rows is a normal state: it gives an empty optional, not an error.
    if (c.keys.empty()) {
      EXPECT_FALSE(id.has_value());
      continue;
    }
    // ASSERT ends the test on an empty optional, which the lines below would otherwise
    // dereference.
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->account_id, kAccount);
    EXPECT_EQ(id->device_id, kDeviceId);
    EXPECT_EQ(id->server_url, "wss://relay.example");
    EXPECT_EQ(id->k_acc, kAccKey);
    EXPECT_EQ(id->device_key, kDevKey);
  }
}

TEST_F(SyncConfigTest, BindingWritesTheFourKeysWithTheSecretsProtected) {
  bind();
  auto stored = rows();
  EXPECT_EQ(stored.size(), 6u);  // device_id, last_hlc and the binding
  EXPECT_EQ(stored["account_id"], kAccount);
  EXPECT_EQ(stored["server_url"], "wss://relay.example/") << "stored exactly as passed";
  for (const char* key : {"k_acc", "device_key"}) {
    const std::string& text = stored[key];
    // 72 bytes make 144 hex characters, against 64 for a key stored raw.
    EXPECT_EQ(text.size(), 2u * (24 + 32 + 16)) << key;
    EXPECT_EQ(text, util::hex_lower(*util::parse_hex(text))) << "lower-case hex";
  }
  // Searches all six stored values, not just the two key rows, for the plain hex of either key.
  for (const Key32* k : {&kAccKey, &kDevKey})
    for (const auto& [key, value] : stored)
      EXPECT_EQ(value.find(util::hex_lower(*k)), std::string::npos) << "a key in the clear under " << key;

  std::optional<SyncIdentity> id = load_identity(conn_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->k_acc, kAccKey);
  EXPECT_EQ(id->device_key, kDevKey);
  EXPECT_EQ(account_id(conn_), std::string(kAccount));
}

TEST_F(SyncConfigTest, BootstrappedBindingStampsTheTimeAndOverwritesTheEpoch) {
  // An epoch row can outlive a binding, because clearing keeps it. Binding therefore has to
  // replace the row; a plain insert would fail on the UNIQUE constraint.
  put("epoch", "1");
  const int64_t now = 1'717'171'717'123'456'789;
  // The source captures the local now by reference, so it has to be reset before this function
  // returns.
  wallclock::set_source_for_tests([&] { return now; });
  bind(/*bootstrapped=*/true);
  wallclock::set_source_for_tests(nullptr);
  auto stored = rows();
  EXPECT_EQ(stored["bootstrapped_at"], timefmt::format_millis(now));
  EXPECT_EQ(stored["epoch"], "2");
}

TEST_F(SyncConfigTest, RefusedBindingWritesNothing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    bool bootstrapped;
    std::string error;  // a user text; empty: the database's constraint failure
  };
  // An existing account_id gets a user text. The other leftovers collide with the rows that
  // binding inserts, and the database's failure comes through as it is. The last case passes
  // bootstrapped as true because a binding without it does not write bootstrapped_at.
  const Case cases[] = {
      {"already bound", {{"account_id", "01OTHERACCOUNT000000000000"}}, false, std::string(kAlreadyBoundText)},
      {"leftover k_acc without account_id", {{"k_acc", "00"}}, false, ""},
      {"leftover server_url", {{"server_url", "ws://old"}}, false, ""},
      {"bootstrapped_at already there", {{"bootstrapped_at", "2024-01-01T00:00:00.000Z"}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn_, "DELETE FROM sync_meta WHERE key NOT IN ('device_id', 'last_hlc')");
    for (const auto& [k, v] : c.before) put(k, v);
    // Taken once the case's rows are in place, so the leftover row is part of what must survive.
    const auto before = rows();
    if (c.error.empty()) {
      try {
        bind(c.bootstrapped);
        ADD_FAILURE() << "bound";
      } catch (const SqlError& e) {
        EXPECT_TRUE(e.is_constraint()) << e.what();
        EXPECT_EQ(std::string(e.what()), "UNIQUE constraint failed: sync_meta.key") << "the database's own text";
      }
    } else {
      EXPECT_EQ(qv::test::error_text([&] { bind(c.bootstrapped); }), c.error);
    }
    // Binding writes several rows, so equality here means that none inserted before the collision
    // was kept.
    EXPECT_EQ(rows(), before);
    // A transaction left open would take in the statements of the next case.
    EXPECT_FALSE(conn_.in_transaction());
  }
}

TEST_F(SyncConfigTest, ClearingRemovesExactlyTheBindingAndItsProgress) {
  bind(/*bootstrapped=*/true);
  // These ten rows join two from the fixture and six from the bootstrapped binding, 18 in all.
  // Clearing removes ten and leaves the eight listed below.
  const std::map<std::string, std::string> extra = {
      {"last_pushed", "12"},        {"pending_state", "registered"}, {"pending_device_id", "x"},
      {"pending_device_key", "x"},  {"pending_pubkey", "x"},         {"poison_breaker", "p"},
      {"board_columns_latch", "board_columns_v1 A"}, {"lan_peer:01HZ", "aa"}, {"lan_ad_seq", "4"},
      {"lan_ad_owner", "o"},
  };
  for (const auto& [k, v] : extra) put(k, v);
  clear_sync_config(conn_);
  std::map<std::string, std::string> kept = rows();
  std::vector<std::string> keys;
  for (const auto& [k, v] : kept) keys.push_back(k);
  // The expected list is in sorted order, as the map yields it. The pending_ rows and last_pushed
  // go with the binding, while epoch and the lan_ rows stay.
  EXPECT_EQ(keys, (std::vector<std::string>{"board_columns_latch", "device_id", "epoch", "lan_ad_owner", "lan_ad_seq",
                                            "lan_peer:01HZ", "last_hlc", "poison_breaker"}));
  EXPECT_FALSE(load_identity(conn_));
  EXPECT_NO_THROW(clear_sync_config(conn_)) << "clearing an unbound space";
  // The second clear must not touch any of the rows that the first one kept.
  EXPECT_EQ(rows(), kept);
}

TEST(ServerUrl, Normalization) {
  const std::string refused(kBadSchemeText);
  struct Case {
    std::string in, out;  // out empty: refused
  };
  const Case cases[] = {
      {"ws://relay.example", "ws://relay.example/ws"},
      {"wss://relay.example:8443", "wss://relay.example:8443/ws"},
      {"wss://relay.example/", "wss://relay.example/ws"},
      {"wss://relay.example///", "wss://relay.example/ws"},
      {"wss://relay.example/ws", "wss://relay.example/ws"},
      {"wss://relay.example/ws/", "wss://relay.example/ws"},
      {"wss://relay.example/sync", "wss://relay.example/sync/ws"},
      {" \t wss://relay.example/ \n", "wss://relay.example/ws"},
      {"\u3000wss://relay.example\u00a0", "wss://relay.example/ws"},
      {"ws://", ""},
      {"wss://", ""},
      {"ws:/", ""},
      {"", ""},
      {"   ", ""},
      {"http://relay.example", ""},
      {"https://relay.example", ""},
      {"WS://relay.example", ""},
      {"Wss://relay.example", ""},
      {"relay.example", ""},
      {"\xff" "ws://relay.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.out.empty())
      EXPECT_EQ(qv::test::error_text([&] { normalize_server_url(c.in); }), refused);
    else
      EXPECT_EQ(normalize_server_url(c.in), c.out);
  }
}

TEST_F(SyncConfigTest, ChangingTheServerStoresTheTrimmedAddress) {
  // The space is not bound yet, so even a valid address is refused.
  EXPECT_EQ(qv::test::error_text([&] { set_server_url(conn_, "wss://new.example"); }), kNotBoundServerText);
  bind();
  EXPECT_EQ(qv::test::error_text([&] { set_server_url(conn_, "http://new.example"); }), kBadSchemeText);
  EXPECT_EQ(meta_get(conn_, "server_url"), "wss://relay.example/") << "a refused address changes nothing";

  // Drops the spaces and the trailing slash but does not add /ws. That happens when the loaded
  // address is normalized, as the check two lines down does.
  set_server_url(conn_, "  wss://new.example:9000/ ");
  EXPECT_EQ(meta_get(conn_, "server_url"), "wss://new.example:9000");
  EXPECT_EQ(normalize_server_url(load_identity(conn_)->server_url), "wss://new.example:9000/ws");
  // A /ws that was passed in is kept, and only the slash after it goes.
  set_server_url(conn_, "ws://lan.example/ws/");
  EXPECT_EQ(meta_get(conn_, "server_url"), "ws://lan.example/ws");
}

TEST_F(SyncConfigTest, PushMarkReadsSignedDecimalOnly) {
  EXPECT_EQ(last_pushed(conn_), 0) << "absent";
  struct Case {
    const char* stored;
    std::optional<int64_t> mark;
  };
  // Accepts one optional sign, then decimal digits to the end of the text, within the signed
  // 64-bit range. 0012 is 12, not octal, and 9223372036854775808 is one past the largest value. An
  // empty text is an error, although a missing row reads as 0.
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-7", -7},
      {"0012", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"5 ", std::nullopt},
      {" 5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Replaces the row left by the previous case, where put would fail on the duplicate key.
    meta_set(conn_, "last_pushed", c.stored);
    if (c.mark)
      EXPECT_EQ(last_pushed(conn_), *c.mark);
    else
      EXPECT_EQ(qv::test::error_text([&] { last_pushed(conn_); }), std::string("sync_meta.last_pushed 不是整数:") + c.stored);
  }
}

TEST_F(SyncConfigTest, PushMarkNeverDecreases) {
  advance_last_pushed(conn_, -3);
  EXPECT_EQ(meta_get(conn_, "last_pushed"), std::nullopt) << "not above the absent mark 0";
  advance_last_pushed(conn_, 10);
  EXPECT_EQ(meta_get(conn_, "last_pushed"), "10");
  // Neither a lower mark nor an equal one changes the stored 10.
  advance_last_pushed(conn_, 4);
  advance_last_pushed(conn_, 10);
  EXPECT_EQ(meta_get(conn_, "last_pushed"), "10");
  // A stored negative mark is compared as it is and not treated as 0, so -9 counts as an advance
  // from -20.
  meta_set(conn_, "last_pushed", "-20");
  advance_last_pushed(conn_, -9);
  EXPECT_EQ(meta_get(conn_, "last_pushed"), "-9");
  meta_set(conn_, "last_pushed", "junk");
  // An unreadable mark cannot be compared with 50, so the call throws and the text stays for
  // inspection.
  EXPECT_THROW(advance_last_pushed(conn_, 50), Error);
  EXPECT_EQ(meta_get(conn_, "last_pushed"), "junk");
}

TEST_F(SyncConfigTest, DatabaseFailuresCarryTheDatabasesOwnText) {
  Conn bare = db::open(dir_.file("bare.sqlite3"), {});  // no tables at all
  // Each call must let the SQLite error through unchanged. A missing table must not pass for an
  // unbound space or for a push mark of 0.
  for (auto op : std::vector<std::function<void()>>{
           [&] { load_identity(bare); }, [&] { clear_sync_config(bare); },
           [&] { store_account(bare, kAccount, kAccKey, kDevKey, "ws://x", false); }, [&] { last_pushed(bare); }}) {
    try {
      op();
      ADD_FAILURE() << "no failure";
    } catch (const SqlError& e) {
      EXPECT_EQ(std::string(e.what()), "no such table: sync_meta");
    }
  }
}

}  // namespace
}  // namespace qv::sync::transport
