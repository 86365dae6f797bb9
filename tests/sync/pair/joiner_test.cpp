#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "base/db.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "pairing_fixture.h"
#include "sync/boot/boot_import.h"
#include "sync/pair/pair_seal.h"

namespace qv::sync::transport::account {
namespace {

using namespace std::chrono_literals;
using test::JoinerRun;
using test::OpenerSide;
using test::RelayProcess;
using Strings = std::vector<std::string>;

// A dropped call may still hand back the text of the wait it was cut at; it never succeeds.
bool succeeded(const JoinerRun::Outcome& o) { return o && !*o; }

std::string pair_error(pair::PairError::Kind kind) { return pair::pair_error_text({kind, {}}); }

class JoinerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_protector(platform::fake_protector());
    randombytes_buf(k_acc.data(), k_acc.size());
    opener.emplace(relay, k_acc, opener_url());
    new_space(test::device(0));
  }
  void TearDown() override {
    opener.reset();
    platform::set_protector(nullptr);
  }

  // The grant's address: another spelling of the same server, without "/ws".
  std::string opener_url() const { return fmt::format("ws://localhost:{}", relay.port()); }
  // What the user types on the new device.
  std::string typed_url() const { return fmt::format(" ws://127.0.0.1:{}/ ", relay.port()); }

  void new_space(const std::string& device_id) {
    dirs.emplace_back(std::make_unique<test::TempDir>());
    Conn conn = db::open(dirs.back()->file("space.sqlite3"));
    meta_set(conn, "device_id", device_id);
    db = supervisor::make_shared_db(std::move(conn));
  }
  std::vector<std::pair<std::string, std::string>> rows() { return test::meta_rows(*db->lock()); }
  std::optional<SyncIdentity> stored() { return load_identity(*db->lock()); }
  Strings pair_log() { return relay.state()["pair_log"].get<Strings>(); }
  void fault(nlohmann::json pair) { relay.control({{"cmd", "fault"}, {"pair", std::move(pair)}}); }

  RelayProcess relay;
  Key32 k_acc{};
  std::optional<OpenerSide> opener;
  std::vector<std::unique_ptr<test::TempDir>> dirs;
  supervisor::SharedDb db;
};

TEST_F(JoinerTest, PairingStoresTheGrantedAccountAndLeaksNoSecret) {
  testing::internal::CaptureStderr();
  const auto code = opener->open();
  ASSERT_TRUE(code);
  JoinerRun joiner(typed_url(), *code, db);
  opener->run();
  const std::string result = joiner.text();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, "");
  EXPECT_EQ(opener->phases(), (Strings{"joined", "registering", "done"}));
  EXPECT_EQ(opener->events[1].detail, fmt::format("设备 {} 已注册", test::device(0)));
  EXPECT_EQ(opener->last_detail(), kDoneDetail);

  const auto id = stored();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->account_id, test::kPairAccount);
  EXPECT_EQ(id->k_acc, k_acc);
  EXPECT_EQ(id->server_url, opener_url());  // the opener's, not what was typed
  EXPECT_EQ(id->device_id, test::device(0));
  {
    auto conn = db->lock();
    for (const char* key : {"k_acc", "device_key"}) {
      const auto text = meta_get(*conn, key).value_or("");
      EXPECT_NE(text.size(), 64u) << key << " stored in the clear";
    }
    EXPECT_EQ(meta_get(*conn, "bootstrapped_at"), std::nullopt);
  }
  // Nothing secret on the log: not the code, its secret, the account key or the seed, raw or hex.
  const std::string secret = code->substr(10);
  for (const std::string& bad :
       {*code, secret, secret.substr(0, 4) + secret.substr(5), util::hex_lower(k_acc), util::hex_lower(id->device_key),
        std::string(k_acc.begin(), k_acc.end()), std::string(id->device_key.begin(), id->device_key.end())})
    EXPECT_EQ(log.find(bad), std::string::npos);

  // The new device logs in with the key it stored.
  test::AsyncRunner runner;
  EXPECT_NO_THROW(runner.run(session_loop::open_authenticated(normalize_server_url(id->server_url), *id)));
}

TEST_F(JoinerTest, WrongCodeIsOneGuessAndSpendsTheSlot) {
  const auto code = opener->open();
  ASSERT_TRUE(code);
  std::string wrong = *code;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const auto before = rows();
  JoinerRun joiner(typed_url(), wrong, db);
  opener->run();
  EXPECT_EQ(joiner.text(), kPeerGoneText);
  EXPECT_EQ(opener->phases(), (Strings{"joined", "failed"}));
  EXPECT_EQ(opener->last_detail(), pair_error(pair::PairError::Kind::CodeMismatch));
  EXPECT_EQ(opener->closes_sent, 1);
  EXPECT_EQ(pair_log(), (Strings{"opener", "joiner", "joiner"}));  // no Confirm, no Grant left the opener

  JoinerRun again(typed_url(), *code, db);
  EXPECT_EQ(again.text(), nack_text("bad_slot", "no such slot"));
  EXPECT_EQ(rows(), before);
}

// A byte flipped in each relayed message, in pairing order: who notices, and how each side ends.
TEST_F(JoinerTest, TamperedMessageEndsBothSidesAndStoresNothing) {
  struct Case {
    int k;
    int at;  // -33: the side byte of a key-exchange message; -1: the last byte (MAC, tag, name)
    bool opener_fails;
    pair::PairError::Kind kind;
  };
  using K = pair::PairError::Kind;
  const Case cases[] = {
      {1, -33, false, K::KeyExchange},  // the opener's Pake
      {2, -33, true, K::KeyExchange},   // the joiner's Pake
      {3, -1, true, K::CodeMismatch},   // the joiner's Confirm
      {4, -1, false, K::CodeMismatch},  // the opener's Confirm
      {5, -1, false, K::Decrypt},       // the Grant
      {6, -1, true, K::Decrypt},        // the Enroll
      {7, -1, false, K::Decode},        // the Done
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    opener->login();
    new_space(test::device(10 + c.k));
    const auto before = rows();
    fault({{"flip_k", c.k}, {"flip_at", c.at}});
    const size_t logged = pair_log().size();
    const auto code = opener->open();
    ASSERT_TRUE(code);
    JoinerRun joiner(typed_url(), *code, db);
    opener->run();
    const std::string text = joiner.text();
    EXPECT_EQ(rows(), before);
    if (c.opener_fails) {
      EXPECT_EQ(opener->last_detail(), pair_error(c.kind));
      EXPECT_EQ(opener->closes_sent, 1);
      EXPECT_EQ(text, kPeerGoneText);
    } else {
      EXPECT_EQ(text, pair_error(c.kind));
      if (c.k < 7) {
        EXPECT_EQ(opener->peer_events.back(), PairEvent::Closed);  // the joiner's PairClose
        EXPECT_EQ(opener->last_detail(), kPeerLeftText);
      } else {
        EXPECT_EQ(opener->phases().back(), "done");  // the opener had finished before Done was spoilt
      }
    }
    const Strings log = pair_log();
    const bool registered = std::find(log.begin() + logged, log.end(), "register") != log.end();
    EXPECT_EQ(registered, c.k == 7) << "RegisterDevice only after a sound Enroll";
    opener->closes_sent = 0;
  }
}

// Either party's connection cut right after its k-th pairing frame.
TEST_F(JoinerTest, DropAtEveryFrameStoresAllOrNothing) {
  struct Case {
    std::string party;
    int after;
  };
  std::vector<Case> cases;
  for (int k = 1; k <= 6; ++k) cases.push_back({"opener", k});  // PairOpen, Pake, Confirm, Grant, Register, Done
  for (int k = 1; k <= 4; ++k) cases.push_back({"joiner", k});  // PairJoin, Pake, Confirm, Enroll
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.party + " after " + std::to_string(c.after));
    opener->login();
    new_space(test::device(20 + ++n));
    const auto before = rows();
    fault({{"drop_party", c.party}, {"drop_after", c.after}});
    const auto code = opener->open();
    ASSERT_TRUE(code);
    JoinerRun joiner(typed_url(), *code, db);
    opener->run();
    const std::string text = joiner.text();
    // Cut after Done the join succeeds; cut before the registration it fails; cut right after the
    // registration, Done may or may not have left the opener. Never anything in between.
    const bool after_done = c.party == "opener" && c.after == 6;
    const bool may_succeed = c.party == "opener" && c.after >= 5;
    if (text.empty()) {
      EXPECT_TRUE(may_succeed);
      const auto id = stored();
      ASSERT_TRUE(id);
      EXPECT_EQ(id->k_acc, k_acc);
    } else {
      EXPECT_FALSE(after_done) << text;
      EXPECT_EQ(rows(), before);
    }
    if (c.party == "joiner") {
      EXPECT_EQ(opener->phases().back(), "failed");
      opener->drain();  // a RegisterDevice that found the slot gone is refused late
    }
    fault({});
    // The pairing is gone on the opener's side: its old code is dead and a new start works.
    if (c.party == "opener") opener->login();
    if (!text.empty()) {
      new_space(test::device(40 + n));
      JoinerRun late(typed_url(), *code, db);
      EXPECT_EQ(late.text(), nack_text("bad_slot", "no such slot"));
    }
    EXPECT_TRUE(opener->open());
    opener->execute(opener->opener().fail("test over", true));
  }
}

// run_joiner dropped while it waits: for the dial, and for each answer of the opener.
TEST_F(JoinerTest, CancelAtEachWaitLeavesTheSpaceAsItWas) {
  const auto before = rows();
  {
    relay.fault({{"withhold_upgrade", true}});
    JoinerRun joiner(typed_url(), "000000001-ABCD-EFGH", db);
    std::this_thread::sleep_for(200ms);
    joiner.cancel();
    EXPECT_FALSE(succeeded(joiner.outcome()));
    relay.fault({{"withhold_upgrade", false}});
  }
  struct Case {
    const char* waits_for;
    bool hold_peer;
    int hold_at;
  };
  for (const Case& c : {Case{"Pake", true, 0}, Case{"Confirm", false, 2}, Case{"Done", false, 3}}) {
    SCOPED_TRACE(c.waits_for);
    opener->login();
    opener->hold_at = c.hold_at;
    opener->pair_msgs_seen = 0;
    opener->held.reset();
    const auto code = opener->open();
    ASSERT_TRUE(code);
    JoinerRun joiner(typed_url(), *code, db);
    opener->run_to_hold(c.hold_peer);
    ASSERT_TRUE(opener->held);
    joiner.cancel();
    EXPECT_FALSE(succeeded(joiner.outcome()));
    EXPECT_EQ(rows(), before);
    opener->hold_at = 0;
    opener->run();  // the joiner's connection went: the pairing fails
    EXPECT_EQ(opener->peer_events.back(), PairEvent::Left);
    EXPECT_EQ(opener->phases().back(), "failed");
  }
}

TEST_F(JoinerTest, RefusedGrantClosesTheSlotAndTheConnection) {
  const auto before = rows();
  const auto code = opener->open();
  ASSERT_TRUE(code);
  std::string offered;
  JoinerRun joiner(typed_url(), *code, db, [&](std::string_view account) {
    offered = account;
    return std::optional<std::string>("已取消加入");
  });
  opener->run();
  EXPECT_EQ(joiner.text(), "已取消加入");
  EXPECT_EQ(offered, test::kPairAccount);
  EXPECT_EQ(opener->peer_events.back(), PairEvent::Closed);
  EXPECT_EQ(opener->last_detail(), kPeerLeftText);
  EXPECT_EQ(rows(), before);
}

// The grant's server address becomes the space's relay: one that a typed address could not be
// closes the pairing before this device enrols, and the join task is never asked.
TEST_F(JoinerTest, GrantWithABadServerAddressClosesThePairingAndStoresNothing) {
  for (const char* url : {"ws://", "WS://relay.example", "http://relay.example", "  "}) {
    SCOPED_TRACE(url);
    opener.reset();
    opener.emplace(relay, k_acc, url);
    new_space(test::device(50));
    const auto before = rows();
    const size_t logged = pair_log().size();
    const auto code = opener->open();
    ASSERT_TRUE(code);
    bool asked = false;
    JoinerRun joiner(typed_url(), *code, db, [&](std::string_view) {
      asked = true;
      return std::optional<std::string>();
    });
    opener->run();
    EXPECT_EQ(joiner.text(), fmt::format(fmt::runtime(kBadGrantServerText), kBadSchemeText));
    EXPECT_FALSE(asked);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(opener->peer_events.back(), PairEvent::Closed);
    const Strings log = pair_log();
    EXPECT_EQ(std::find(log.begin() + logged, log.end(), "register"), log.end());
  }
}

// Refusals that need no connection: the address below has no listener, so a dial would say so.
TEST_F(JoinerTest, PrechecksRefuseBeforeAnyConnection) {
  const std::string nowhere = "ws://127.0.0.1:9";
  struct Case {
    const char* name;
    std::function<void(const Conn&)> damage;
    std::optional<std::string_view> text;  // none: the joiner precheck's own refusal
  };
  const Case cases[] = {
      {"bound", [](const Conn& c) { store_account(c, test::kPairAccount, Key32{1}, Key32{2}, "ws://x", false); },
       kAlreadyBoundText},
      {"partly bound", [](const Conn& c) { meta_set(c, "account_id", test::kPairAccount); }, kPartialConfigText},
      {"bootstrapped", [](const Conn& c) { meta_set(c, "bootstrapped_at", "2026-01-01T00:00:00Z"); }, {}},
      {"another origin's op",
       [](const Conn& c) {
         exec(c,
              "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES "
              "('01J00000000000000000000001', ?1, 'item', ?2, 'set_field', '{\"field\":\"content\",\"value\":\"x\"}', 1)",
              {clock::Hlc{test::device(99), 0x190000000000, 0}.encode(), test::device(98)});
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_space(test::device(60));
    c.damage(*db->lock());
    std::string want = c.text ? std::string(*c.text) : "";
    if (!c.text) {
      try {
        boot::precheck_joiner(*db->lock());
      } catch (const Error& e) {
        want = e.what();
      }
      ASSERT_NE(want, "");
    }
    const auto before = rows();
    JoinerRun joiner(nowhere, "000000001-ABCD-EFGH", db);
    EXPECT_EQ(joiner.text(), want);
    EXPECT_EQ(rows(), before);
  }
  new_space(test::device(61));
  JoinerRun bad_code(nowhere, "12-ABCD", db);
  EXPECT_EQ(bad_code.text(), pair::code_error_text(std::get<pair::PairCodeError>(pair::parse_code("12-ABCD"))));
  JoinerRun bad_url("http://127.0.0.1:9", "000000001-ABCD-EFGH", db);
  EXPECT_EQ(bad_url.text(), kBadSchemeText);
}

TEST_F(JoinerTest, ReceiptForAnotherDeviceIsIgnoredUntilThePairingTimesOut) {
  opener.reset();
  opener.emplace(relay, k_acc, opener_url(), PairOpenerTimings{15s, 1500ms});
  fault({{"registered_as", test::device(77)}});
  const auto before = rows();
  const auto code = opener->open();
  ASSERT_TRUE(code);
  JoinerRun joiner(typed_url(), *code, db);
  opener->run_until([&] { return opener->phases().size() == 2; });
  opener->drain();
  EXPECT_EQ(opener->phases(), (Strings{"joined", "registering"}));
  EXPECT_EQ(opener->last_detail(), fmt::format("设备 {} 已注册", test::device(77)));
  ASSERT_TRUE(opener->opener().deadline());
  std::this_thread::sleep_until(*opener->opener().deadline());
  opener->execute(opener->opener().on_deadline());
  EXPECT_EQ(opener->last_detail(), kPairTimeoutText);
  EXPECT_EQ(opener->closes_sent, 1);
  EXPECT_EQ(joiner.text(), kPeerGoneText);
  EXPECT_EQ(rows(), before);
}

TEST_F(JoinerTest, SlotBeyondNineDigitsEndsThePairingAndClosesTheSlot) {
  fault({{"slot", 1'000'000'000}});
  EXPECT_EQ(opener->open(), std::nullopt);
  EXPECT_EQ(opener->answer_failure, std::string(kSlotOutOfRangeText));
  EXPECT_EQ(opener->phases(), (Strings{"failed"}));
  EXPECT_EQ(opener->closes_sent, 1);
  opener->drain();
  EXPECT_EQ(relay.state()["slots"], 0);
}

TEST_F(JoinerTest, LateSlotIsClosedAfterTheWaitTimedOut) {
  opener.reset();
  opener.emplace(relay, k_acc, opener_url(), PairOpenerTimings{300ms, 600s});
  fault({{"slot_delay_ms", 800}});
  opener->peer().send({ClientMsg::PairOpen{}});
  const auto started = std::chrono::steady_clock::now();
  opener->opener().start(pair::gen_secret(), started);
  std::this_thread::sleep_until(*opener->opener().deadline());
  opener->execute(opener->opener().on_deadline());
  EXPECT_EQ(opener->answer_failure, std::string(kSlotTimeoutText));
  EXPECT_EQ(opener->closes_sent, 0);  // no slot yet
  while (opener->closes_sent == 0 && !opener->session_end) opener->next();  // up to the late PairSlot
  EXPECT_EQ(opener->closes_sent, 1);
  opener->drain();
  EXPECT_EQ(relay.state()["slots"], 0);
}

}  // namespace
}  // namespace qv::sync::transport::account
