#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <future>
#include <thread>

#include "base/db.h"
#include "base/platform/protect.h"
#include "fixtures/sync_keys.h"
#include "notebook/notes.h"
#include "sync/session/roster.h"
#include "sync/session/session_end.h"
#include "sync/session/session_loop.h"
#include "sync/transport/nack_text.h"
#include "syncconf/config.h"
#include "util/session_harness.h"
#include "util/contains.h"

namespace qv::sync::transport {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::SessionHarness;

using test::contains;

TEST(SessionSilence, WholeSecondsDecide) {
  struct Case {
    std::chrono::milliseconds elapsed, limit;
    bool silent;
  } cases[] = {
      {89999ms, 90s, false}, {90000ms, 90s, true}, {90999ms, 90s, true}, {0ms, 90s, false},
      {999ms, 1000ms, false}, {1000ms, 1000ms, true},  {249ms, 250ms, false}, {250ms, 250ms, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(session_loop::silent_too_long(c.elapsed, c.limit), c.silent) << c.elapsed.count() << "/" << c.limit.count();
}

TEST(SessionFrames, UndecodableBytesGiveTheOneText) {
  auto bad = session_loop::server_frame_undecodable(std::nullopt);
  EXPECT_EQ(std::get<std::string>(bad), "服务器帧无法解码(两端版本不一致?)");
  auto good = session_loop::server_frame_undecodable(ServerMsg{ServerMsg::Pong{}});
  EXPECT_TRUE(std::holds_alternative<ServerMsg>(good));
}

TEST(SessionReplies, PairCodeHandOver) {
  EXPECT_EQ(ctx_impl::reply_oneshot(std::nullopt, "code"), ctx_impl::ReplyOutcome::NoRequester);
  auto [tx, rx] = rt::oneshot<PairCodeAnswer>();
  EXPECT_EQ(ctx_impl::reply_oneshot(std::move(tx), "code"), ctx_impl::ReplyOutcome::Delivered);
  auto [tx2, rx2] = rt::oneshot<PairCodeAnswer>();
  { auto gone = std::move(rx2); }
  EXPECT_EQ(ctx_impl::reply_oneshot(std::move(tx2), "code"), ctx_impl::ReplyOutcome::RequesterGone);
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() = default;
  explicit SessionTest(SessionHarness::Options options) : h(std::move(options)) {}
  void inject(size_t i, json frames) {
    const json answer =
        h.relay().control({{"cmd", "inject"}, {"account", h.account()}, {"device", h.id(i)}, {"frames", frames}});
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  }
  bool error_is(size_t i, const std::string& text) {
    return h.showed_error(i, text);
  }
  std::vector<std::string> last_frames(size_t i) {
    auto all = h.frames(i);
    return all.empty() ? std::vector<std::string>{} : all.back();
  }
  std::optional<std::string> stored_gate(size_t i) {
    auto conn = h.device(i).db->lock();
    return meta_get(*conn, kRosterGateKey);
  }
  SessionHarness h;
};

TEST_F(SessionTest, LoginGoesOnlineShowsTheRosterAndStoresTheGate) {
  h.start(0);
  ASSERT_TRUE(h.online(0));
  ASSERT_TRUE(h.eventually([&] { return h.status(0).roster.has_value(); }));
  std::vector<RosterEntry> roster = *h.status(0).roster;
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0], (RosterEntry{h.id(0), true}));
  EXPECT_EQ(roster[1], (RosterEntry{h.id(1), false}));
  json stored = json::parse(stored_gate(0).value_or("null"));
  EXPECT_EQ(stored, (json{{"account", h.account()}, {"devices", {h.id(0), h.id(1)}}}));
  EXPECT_EQ(last_frames(0).front(), "Auth");
}

// A session that writes nothing once its start is done: no keepalive (and so no Hello round)
// within a test. A Ping written into a connection the server has just dropped would end the
// session with "发送失败:…" before the reader reports the end of the stream.
class QuietSessionTest : public SessionTest {
 protected:
  QuietSessionTest() : SessionTest(quiet()) {}
  static SessionHarness::Options quiet() {
    SessionHarness::Options options;
    options.timings.keepalive = 60s;
    options.timings.silence = 120s;
    return options;
  }
  // Until the current connection's frame log stays the same for a while: the start's frames are out.
  bool settled(size_t i) {
    return h.eventually([&] {
      const auto before = h.frames(i);
      std::this_thread::sleep_for(300ms);
      return h.frames(i) == before;
    });
  }
};

// Every ending shows its text, and the front task reconnects (back-off 1 after a logged-in
// session, so within a fraction of a second).
TEST_F(QuietSessionTest, EndingsShowTheirTextsAndReconnect) {
  struct Case {
    json frames;
    std::string text;
  } cases[] = {
      {json::array({{{"close", true}}}), "服务器关闭了连接"},
      {json::array({{{"drop", true}}}), "连接断开"},
      {json::array({{{"raw_hex", "ff"}}}), "服务器帧无法解码(两端版本不一致?)"},
  };
  h.start(0);
  for (const Case& c : cases) {
    ASSERT_TRUE(h.online(0)) << c.text;
    ASSERT_TRUE(settled(0)) << c.text;
    const size_t connections = h.frames(0).size();
    inject(0, c.frames);
    EXPECT_TRUE(error_is(0, c.text)) << c.text << " got " << fmt::format("{}", fmt::join(h.device(0).errors_shown, " | "));
    EXPECT_TRUE(h.eventually([&] { return h.frames(0).size() > connections && h.status(0).state == "online"; }))
        << c.text;
  }
}

TEST_F(SessionTest, PingsAndTextsKeepASilentServerAliveUntilTheyStop) {
  h.start(0);
  ASSERT_TRUE(h.online(0));
  h.relay().fault({{"silent", true}});
  const auto until = std::chrono::steady_clock::now() + 1600ms;
  bool text = false;
  while (std::chrono::steady_clock::now() < until) {
    inject(0, json::array({text ? json{{"text", "hi"}} : json{{"ping", "p"}}}));
    text = !text;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(h.status(0).state, "online");
  EXPECT_EQ(h.status(0).error, std::nullopt);
  EXPECT_TRUE(error_is(0, "服务器长时间无响应,重连"));
  h.relay().fault({{"silent", false}});
  EXPECT_TRUE(h.online(0));
}

TEST_F(SessionTest, RequestsOnlineGetTheirAnswers) {
  h.start(0);
  ASSERT_TRUE(h.online(0));
  ASSERT_TRUE(h.eventually([&] { return h.status(0).roster.has_value(); }));
  EXPECT_EQ(SessionHarness::text_of(h.roster_refresh(0)), "done");
  EXPECT_TRUE(contains(last_frames(0), "RosterReq"));
  for (std::string target : {std::string("01hs0000000000000000000002"), std::string("01HS000000000000000000002")}) {
    EXPECT_EQ(SessionHarness::text_of(h.admin(0, target, DeviceAction::GrantAdmin)), "设备编号形态不合法");
  }
  EXPECT_FALSE(contains(last_frames(0), "DeviceAdmin"));
  EXPECT_EQ(SessionHarness::text_of(h.admin(0, h.id(1), DeviceAction::GrantAdmin)), "done");
  h.relay().control({{"cmd", "fault"}, {"roster_nack", "internal"}});
  EXPECT_EQ(SessionHarness::text_of(h.roster_refresh(0)), nack_text("internal", ""));
  // The session is still the same one.
  EXPECT_EQ(h.frames(0).size(), 1u);
  EXPECT_EQ(h.status(0).state, "online");
}

TEST_F(SessionTest, RequestsWhileDialingAreRefused) {
  h.relay().fault({{"withhold_challenge", true}});
  h.start(0);
  ASSERT_TRUE(h.eventually([&] { return h.status(0).state == "connecting"; }));
  EXPECT_EQ(SessionHarness::text_of(h.roster_refresh(0)), "正在连接服务器,请稍后再试");
  EXPECT_EQ(SessionHarness::text_of(h.admin(0, h.id(1), DeviceAction::Remove)), "正在连接服务器,请稍后再试");
  h.relay().fault({{"withhold_challenge", false}});
  h.server_changed(0);  // ends the dial: the next one gets the challenge
  EXPECT_TRUE(h.online(0));
}

TEST_F(SessionTest, RemovingADeviceUpdatesRosterAndStoredGate) {
  h.start(0);
  ASSERT_TRUE(h.online(0));
  ASSERT_TRUE(h.eventually([&] { return h.status(0).roster.has_value(); }));
  EXPECT_EQ(SessionHarness::text_of(h.admin(0, h.id(1), DeviceAction::Remove)), "done");
  ASSERT_TRUE(h.eventually([&] { return h.status(0).roster && h.status(0).roster->size() == 1; }));
  EXPECT_EQ(json::parse(stored_gate(0).value_or("null")),
            (json{{"account", h.account()}, {"devices", {h.id(0)}}}));
}

// The relay drops the connection right after a frame the session waits on; the waiter gets the
// disconnect text, and the next session logs in again.
TEST_F(SessionTest, ADroppedConnectionAnswersTheWaiter) {
  h.start(0);
  ASSERT_TRUE(h.online(0));
  ASSERT_TRUE(h.eventually([&] { return h.status(0).roster.has_value(); }));
  struct Case {
    std::string kind;
    std::function<std::optional<DoneAnswer>()> request;
    std::string text;
  } cases[] = {
      {"RosterReq", [&] { return h.roster_refresh(0); }, "连接断开,未能取得设备名单"},
      {"DeviceAdmin", [&] { return h.admin(0, h.id(1), DeviceAction::GrantAdmin); }, "连接断开,未能确认是否已生效"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(h.online(0));
    ASSERT_TRUE(h.eventually([&] { return h.status(0).roster.has_value(); }));
    const size_t connections = h.frames(0).size();
    h.relay().control({{"cmd", "session_fault"}, {"withhold_kind", c.kind}, {"cut_kind", c.kind}, {"cut_after", 1}});
    EXPECT_EQ(SessionHarness::text_of(c.request()), c.text) << c.kind;
    EXPECT_TRUE(h.eventually([&] { return h.frames(0).size() > connections && h.status(0).state == "online"; }));
    EXPECT_EQ(h.frames(0).back().front(), "Auth");
  }
}

// Receipts the session cannot settle end it; a busy Hello opens a resend debt and keeps it.
TEST_F(SessionTest, ForcedNacksOfTheStartupHello) {
  struct Case {
    std::string code;
    std::optional<std::string> text;
  } cases[] = {
      {"internal", "服务器回了处置不了的 Nack code:internal"},
      {"unknown_device", "服务器回 unknown_device:本连接的设备身份此刻不被承认,收场重连"},
      {"not_online", "服务器回了处置不了的 Nack code:not_online"},
      {"busy", std::nullopt},
  };
  for (const Case& c : cases) {
    SessionHarness one;
    one.relay().fault({{"receipts", "nack"}, {"receipt_code", c.code}});
    one.start(0);
    if (c.text) {
      EXPECT_TRUE(one.eventually([&] { return one.status(0).error == *c.text; })) << c.code;
    } else {
      ASSERT_TRUE(one.online(0));
      std::this_thread::sleep_for(600ms);
      EXPECT_EQ(one.frames(0).size(), 1u);
      EXPECT_EQ(one.status(0).error, std::nullopt);
    }
  }
}

// The stored gate seeds an absent one only for its own account.
TEST(StoredRosterGate, SeedsOnlyFromItsOwnAccount) {
  platform::set_protector(platform::fake_protector());
  test::TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  const std::string a = "01HSACC0000000000000000000", b = "01HSBBB0000000000000000000";
  struct Case {
    std::optional<std::string> record;
    std::optional<std::set<std::string>> gate;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"account":"01HSACC0000000000000000000","devices":["X","Y"]})", std::set<std::string>{"X", "Y"}},
      {R"({"account":"01HSBBB0000000000000000000","devices":["X"]})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"account":"01HSACC0000000000000000000","devices":[1]})", std::nullopt},
  };
  for (const Case& c : cases) {
    exec(conn, "DELETE FROM sync_meta WHERE key = 'roster_gate'");
    if (c.record) meta_set(conn, kRosterGateKey, *c.record);
    SyncShared shared(SyncSharedInputs{false, std::nullopt, std::make_shared<std::atomic<bool>>(false),
                                       std::make_shared<supervisor::PeerCaps>(), nullptr});
    seed_roster_gate(shared, conn, a);
    EXPECT_EQ(*shared.roster_gate->lock(), c.gate) << c.record.value_or("(none)");
    EXPECT_EQ(roster_gate_allows(shared, "Z"), !c.gate.has_value());
  }
  // A gate already there is never replaced by the stored one.
  SyncShared shared(SyncSharedInputs{false, std::nullopt, std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<supervisor::PeerCaps>(), nullptr});
  *shared.roster_gate->lock() = std::set<std::string>{"Q"};
  store_roster_gate(conn, a, {"X"});
  seed_roster_gate(shared, conn, a);
  EXPECT_EQ(*shared.roster_gate->lock(), (std::set<std::string>{"Q"}));
  (void)b;
  platform::set_protector(nullptr);
}

}  // namespace
}  // namespace qv::sync::transport

namespace qv::sync::transport {
namespace {

// A server Err goes to the request it can answer, else to the status; after the request timed
// out, every later Err only reaches the status.
TEST_F(SessionTest, ServerErrorsGoWhereTheyBelong) {
  h.start(0);
  ASSERT_TRUE(h.online(0));
  ASSERT_TRUE(h.eventually([&] { return h.status(0).roster.has_value(); }));
  struct Case {
    std::string code;
    bool answers_admin;
  } cases[] = {{"unknown_device", true}, {"busy", true}, {"seat_limit", false}};
  for (const Case& c : cases) {
    h.relay().control({{"cmd", "session_fault"}, {"withhold_kind", "DeviceAdmin"}});
    auto answer = std::async(std::launch::async, [&] { return h.admin(0, h.id(1), DeviceAction::GrantAdmin); });
    ASSERT_TRUE(h.eventually([&] { return contains(last_frames(0), "DeviceAdmin"); }));
    std::this_thread::sleep_for(50ms);
    inject(0, json::array({{{"server", {{"Err", {{"code", c.code}, {"msg", "m"}}}}}}}));
    const std::string text = nack_text(c.code, "m");
    if (c.answers_admin) {
      EXPECT_EQ(SessionHarness::text_of(answer.get()), text) << c.code;
    } else {
      EXPECT_TRUE(error_is(0, text));
      EXPECT_EQ(SessionHarness::text_of(answer.get()), "服务器未在预期时间内回执,请稍后重试");
      inject(0, json::array({{{"server", {{"Err", {{"code", "busy"}, {"msg", "late"}}}}}}}));
      EXPECT_TRUE(error_is(0, nack_text("busy", "late")));
    }
  }
  EXPECT_EQ(h.frames(0).size(), 1u);
}

// A storage failure in a session step (the push mark refused when the server acknowledges the
// first op batch) ends the session with the database's text, as any failing step does: the error
// shows, and the front task logs in again.
TEST_F(SessionTest, AStorageFailureInAStepEndsTheSession) {
  {
    auto conn = h.device(0).db->lock();
    for (const char* event : {"INSERT", "UPDATE"})
      exec(*conn, fmt::format("CREATE TEMP TRIGGER refuse_push_{0} BEFORE {0} ON sync_meta WHEN NEW.key = "
                              "'last_pushed' BEGIN SELECT RAISE(ABORT, '推送水位写不进'); END",
                              event));
    auto clock = h.device(0).clock->lock();
    notes::capture_note(*conn, *clock, "一条想法");
  }
  h.start(0);
  h.start(1);
  EXPECT_TRUE(error_is(0, "推送水位写不进")) << h.status(0).error.value_or("-");
  EXPECT_TRUE(h.eventually([&] { return h.frames(0).size() >= 2; })) << "no new session after the failure";
}

// A request the harness stopped waiting for is answered when its session ends at the stop; the
// harness's wait is over by then, so nothing resumes it.
TEST_F(SessionTest, ARequestGivenUpOnAndThenAStop) {
  h.start(0);
  ASSERT_TRUE(h.online(0));
  ASSERT_TRUE(h.eventually([&] { return h.status(0).roster.has_value(); }));
  h.relay().control({{"cmd", "session_fault"}, {"withhold_kind", "RosterReq"}});
  EXPECT_EQ(SessionHarness::text_of(h.roster_refresh(0, 20ms)), "(none)");
  h.stop(0);
  h.start(0);
  EXPECT_TRUE(h.online(0));
}

}  // namespace
}  // namespace qv::sync::transport
