// Pairing with a device of the account inside its running relay session: device 0 (A) opens the
// pairing through a PairStart request, the new device runs run_joiner on a space database of its
// own, and qv_relay on 127.0.0.1 carries the dialogue (with its pairing switches for the faults).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "../pair/pairing_fixture.h"
#include "base/util/text.h"
#include "session_devices.h"
#include "sync/pair/pair_seal.h"
#include "sync/session/pair_opener.h"
#include "sync/transport/nack_text.h"
#include "util/contains.h"

namespace qv::sync::transport {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::JoinerRun;
using test::SessionHarness;
using Strings = std::vector<std::string>;

std::string pair_error(pair::PairError::Kind kind) { return pair::pair_error_text({kind, {}}); }

using test::contains;
size_t count_of(const Strings& list, const std::string& item) {
  return static_cast<size_t>(std::count(list.begin(), list.end(), item));
}
using MetaRows = std::vector<std::pair<std::string, std::string>>;

class PairSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start(0);
    ASSERT_TRUE(h.online(0));
  }

  // What the user types on the new device: the relay without "/ws".
  std::string typed_url() { return fmt::format("ws://127.0.0.1:{}", h.relay().port()); }

  // A space database of its own for a new device (not a harness device).
  supervisor::SharedDb new_device_space(size_t n) {
    dirs.emplace_back(std::make_unique<test::TempDir>());
    Conn conn = db::open(dirs.back()->file("space.sqlite3"));
    meta_set(conn, "device_id", test::harness_device_id(n));
    return supervisor::make_shared_db(std::move(conn));
  }
  static MetaRows rows(const supervisor::SharedDb& db) { return test::meta_rows(*db->lock()); }

  std::string code() {
    auto answer = h.pair_start(0);
    if (!answer || !std::holds_alternative<std::string>(*answer)) {
      ADD_FAILURE() << "no pairing code: "
                    << (answer ? std::get<RequestFailed>(*answer).text : std::string("no answer in time"));
      return "";
    }
    return std::get<std::string>(*answer);
  }
  bool last_pair_is(const std::string& phase, const std::string& detail) {
    return h.eventually([&] {
      auto p = events.pairs(0);
      return !p.empty() && p.back().phase == phase && p.back().detail == detail;
    });
  }
  Strings pair_log() { return h.relay().state()["pair_log"].get<Strings>(); }
  void fault(json pair) { h.relay().control({{"cmd", "fault"}, {"pair", std::move(pair)}}); }
  Strings a_frames() {
    auto all = h.frames(0);
    return all.empty() ? Strings{} : all.back();
  }
  // A fresh session for A: its connection's pairing frames count from 0 again.
  void fresh_session() {
    const size_t connections = h.frames(0).size();
    h.server_changed(0);
    ASSERT_TRUE(h.eventually([&] { return h.frames(0).size() > connections && h.status(0).state == "online"; }));
  }

  SessionHarness h{{.devices = 2}};
  test::EventLog events{h};
  std::vector<std::unique_ptr<test::TempDir>> dirs;
};

// The new device is harness device 1 (known to the relay, never logged in): after the pairing its
// own sync task logs in with the key it stored and takes the space from A as a snapshot.
TEST_F(PairSessionTest, NewDeviceJoinsThroughTheSessionThenLogsInWithItsKeyAndBootstraps) {
  test::give_fresh_space(h, 1, h.id(1), false);
  supervisor::SharedDb b = h.device(1).db;
  testing::internal::CaptureStderr();
  const std::string the_code = code();
  ASSERT_FALSE(the_code.empty());
  JoinerRun joiner(typed_url(), the_code, b);
  const std::string result = joiner.text();
  EXPECT_TRUE(h.eventually([&] { return events.phases(0) == Strings{"joined", "registering", "done"}; }))
      << testing::PrintToString(events.phases(0));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, "");
  auto pairs = events.pairs(0);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].detail, kJoinedDetail);
  EXPECT_EQ(pairs[1].detail, fmt::format("设备 {} 已注册", h.id(1)));
  EXPECT_EQ(pairs[2].detail, kDoneDetail);

  const auto id = load_identity(*b->lock());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->account_id, h.account());
  EXPECT_EQ(id->k_acc, test::harness_k_acc());
  EXPECT_EQ(id->server_url, h.relay().url());  // the grant's, not what was typed
  EXPECT_EQ(id->device_id, h.id(1));
  for (const char* key : {"k_acc", "device_key"})
    EXPECT_NE(meta_get(*b->lock(), key).value_or("").size(), 64u) << key << " stored in the clear";
  const std::string secret = the_code.substr(10);
  const auto k_acc = test::harness_k_acc();
  for (const std::string& bad : {the_code, secret, secret.substr(0, 4) + secret.substr(5), util::hex_lower(k_acc),
                                 util::hex_lower(id->device_key), std::string(k_acc.begin(), k_acc.end()),
                                 std::string(id->device_key.begin(), id->device_key.end())})
    EXPECT_EQ(log.find(bad), std::string::npos) << "a secret on the log";

  h.start(1);
  EXPECT_TRUE(h.online(1, 10s)) << h.status(1).error.value_or("-");
  EXPECT_TRUE(h.eventually([&] { return contains(events.kinds(1), "name"); }));
  const Strings kinds = events.kinds(1);
  const auto changed = std::find(kinds.begin(), kinds.end(), "changed");
  ASSERT_NE(changed, kinds.end());
  EXPECT_EQ(*(changed + 1), "name");
  EXPECT_TRUE(h.eventually([&] { return test::boot_files(h, 0).empty() && test::boot_files(h, 1).empty(); }));
}

TEST_F(PairSessionTest, WrongCodeIsOneGuessAndTheGrantNeverLeaves) {
  supervisor::SharedDb b = new_device_space(20);
  const auto before = rows(b);
  const std::string right = code();
  ASSERT_FALSE(right.empty());
  std::string wrong = right;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  JoinerRun joiner(typed_url(), wrong, b);
  EXPECT_EQ(joiner.text(), account::kPeerGoneText);
  EXPECT_TRUE(last_pair_is("failed", pair_error(pair::PairError::Kind::CodeMismatch)));
  EXPECT_EQ(pair_log(), (Strings{"opener", "joiner", "joiner"}));  // Pake out; Pake, Confirm in; no Grant
  EXPECT_TRUE(contains(a_frames(), "PairClose"));

  JoinerRun again(typed_url(), right, b);
  EXPECT_EQ(again.text(), nack_text("bad_slot", "no such slot"));
  EXPECT_EQ(rows(b), before);
  EXPECT_EQ(h.status(0).state, "online");
}

// A byte flipped in each relayed message, in pairing order: who notices, and how each side ends.
TEST_F(PairSessionTest, TamperedMessageEndsBothSidesAndStoresNothing) {
  using K = pair::PairError::Kind;
  struct Case {
    int k;
    int at;  // -33: the side byte of a key-exchange message; -1: the last byte
    bool opener_fails;
    K kind;
  } const cases[] = {
      {1, -33, false, K::KeyExchange}, {2, -33, true, K::KeyExchange}, {3, -1, true, K::CodeMismatch},
      {4, -1, false, K::CodeMismatch}, {5, -1, false, K::Decrypt},     {6, -1, true, K::Decrypt},
      {7, -1, false, K::Decode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    supervisor::SharedDb b = new_device_space(30 + c.k);
    const auto before = rows(b);
    fault({{"flip_k", c.k}, {"flip_at", c.at}});
    const size_t logged = pair_log().size();
    const size_t closes = count_of(a_frames(), "PairClose");
    const std::string the_code = code();
    ASSERT_FALSE(the_code.empty());
    JoinerRun joiner(typed_url(), the_code, b);
    const std::string text = joiner.text();
    EXPECT_EQ(rows(b), before);
    if (c.opener_fails) {
      EXPECT_TRUE(last_pair_is("failed", pair_error(c.kind)));
      EXPECT_TRUE(h.eventually([&] { return count_of(a_frames(), "PairClose") == closes + 1; }));
      EXPECT_EQ(text, account::kPeerGoneText);
    } else {
      EXPECT_EQ(text, pair_error(c.kind));
      // Until Done the joiner's PairClose ends A's pairing; a spoilt Done finds it finished.
      EXPECT_TRUE(c.k < 7 ? last_pair_is("failed", std::string(kPeerLeftText)) : last_pair_is("done", std::string(kDoneDetail)));
    }
    const Strings log = pair_log();
    EXPECT_EQ(std::find(log.begin() + static_cast<long>(logged), log.end(), "register") != log.end(), c.k == 7)
        << "RegisterDevice only after a sound Enroll";
    fault({});
  }
  EXPECT_EQ(h.status(0).state, "online");
}

// Either party's connection cut right after its k-th pairing frame.
TEST_F(PairSessionTest, DropAtEveryFrameStoresAllOrNothingAndLeavesNoPairing) {
  struct Case {
    std::string party;
    int after;
  };
  std::vector<Case> cases;
  for (int k = 1; k <= 6; ++k) cases.push_back({"opener", k});  // PairOpen, Pake, Confirm, Grant, Register, Done
  for (int k = 1; k <= 4; ++k) cases.push_back({"joiner", k});  // PairJoin, Pake, Confirm, Enroll
  size_t n = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.party + " after " + std::to_string(c.after));
    fresh_session();
    supervisor::SharedDb b = new_device_space(++n);
    const auto before = rows(b);
    fault({{"drop_party", c.party}, {"drop_after", c.after}});
    auto answer = h.pair_start(0);
    if (!answer || !std::holds_alternative<std::string>(*answer)) {
      // Cut right after PairOpen, the slot may not have come: the requester is released unanswered.
      EXPECT_TRUE(c.party == "opener" && c.after == 1);
      EXPECT_FALSE(answer);
    } else {
      const std::string old_code = std::get<std::string>(*answer);
      JoinerRun joiner(typed_url(), old_code, b);
      const std::string text = joiner.text();
      fault({});
      const bool after_done = c.party == "opener" && c.after == 6;
      const bool may_succeed = c.party == "opener" && c.after >= 5;
      if (text.empty()) {
        EXPECT_TRUE(may_succeed);
        auto id = load_identity(*b->lock());
        ASSERT_TRUE(id);
        EXPECT_EQ(id->k_acc, test::harness_k_acc());
      } else {
        EXPECT_FALSE(after_done) << text;
        EXPECT_EQ(rows(b), before);
        JoinerRun late(typed_url(), old_code, new_device_space(++n));
        EXPECT_EQ(late.text(), nack_text("bad_slot", "no such slot"));
      }
      if (c.party == "joiner") {
        EXPECT_TRUE(last_pair_is("failed", std::string(kPeerLeftText)));
      }
    }
    fault({});
    // The pairing is gone from A: a new start gets a code (A is back online after a cut).
    ASSERT_TRUE(h.online(0));
    EXPECT_TRUE(h.eventually([&] {
      auto again = h.pair_start(0, 2s);
      return again && std::holds_alternative<std::string>(*again);
    }));
  }
}

// A receipt for another device does not move the pairing: A never sends Done, and the pairing ends
// at its deadline (3 s in the harness) with PairClose.
TEST_F(PairSessionTest, RegisteredForAnotherDeviceIsIgnoredUntilThePairingTimesOut) {
  supervisor::SharedDb b = new_device_space(60);
  const auto before = rows(b);
  const std::string other = test::harness_device_id(61);
  fault({{"registered_as", other}});
  const std::string the_code = code();
  ASSERT_FALSE(the_code.empty());
  JoinerRun joiner(typed_url(), the_code, b);
  EXPECT_EQ(joiner.text(10s), account::kPeerGoneText);
  const auto pairs = events.pairs(0);
  EXPECT_EQ(events.phases(0), (Strings{"joined", "registering", "failed"}));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[1].detail, fmt::format("设备 {} 已注册", other));
  EXPECT_EQ(pairs[2].detail, kPairTimeoutText);
  EXPECT_TRUE(contains(a_frames(), "PairClose"));
  EXPECT_EQ(rows(b), before);
}

TEST_F(PairSessionTest, SlotsTheCodeCannotNameOrNobodyWaitsForAreClosed) {
  struct Case {
    json pair;
    std::string answer;  // the requester's text; "" for a code
  } const cases[] = {
      {{{"slot", 1000000000}}, std::string(kSlotOutOfRangeText)},
      {{{"slot", 999999999}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair.dump());
    fault(c.pair);
    const size_t closes = count_of(a_frames(), "PairClose");
    auto answer = h.pair_start(0);
    ASSERT_TRUE(answer);
    if (c.answer.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(*answer));
      EXPECT_EQ(std::get<std::string>(*answer).substr(0, 10), "999999999-");
      fresh_session();  // drops the pairing with the session
    } else {
      ASSERT_TRUE(std::holds_alternative<RequestFailed>(*answer));
      EXPECT_EQ(std::get<RequestFailed>(*answer).text, c.answer);
      EXPECT_TRUE(h.eventually([&] { return count_of(a_frames(), "PairClose") == closes + 1; }));
      EXPECT_TRUE(last_pair_is("failed", c.answer));
    }
    EXPECT_TRUE(h.eventually([&] { return h.relay().state()["slots"] == 0; }));
    fault({});
  }
}

// A PairSlot that comes after the requester was told the wait timed out is closed at once, so no
// joiner can enter a pairing that does not exist.
TEST(PairSessionLateSlot, IsClosed) {
  SessionHarness::Options o;
  o.timings.pair_slot_wait = 300ms;
  o.timings.silence = 5000ms;  // the relay holds everything back while it delays the slot
  SessionHarness h(o);
  h.start(0);
  ASSERT_TRUE(h.online(0));
  h.relay().control({{"cmd", "fault"}, {"pair", {{"slot_delay_ms", 800}}}});
  auto answer = h.pair_start(0);
  ASSERT_TRUE(answer && std::holds_alternative<RequestFailed>(*answer));
  EXPECT_EQ(std::get<RequestFailed>(*answer).text, kSlotTimeoutText);
  EXPECT_TRUE(h.eventually([&] { return contains(h.frames(0).back(), "PairClose"); }));
  EXPECT_TRUE(h.eventually([&] { return h.relay().state()["slots"] == 0; }));
  EXPECT_EQ(h.status(0).state, "online");
}

}  // namespace
}  // namespace qv::sync::transport
