// Two devices of one account on real loopback sockets: B dials, C listens (its LanNet on 127.0.0.2).
// Each has its own space database with its stored identity; C keeps B's advert.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "../engine/serve_fixture.h"
#include "base/platform/protect.h"
#include "base/rt/runtime.h"
#include "fixtures/sync_keys.h"
#include "sync/lan/lan_net.h"
#include "sync/transport/lan_records.h"
#include "sync/transport/signing.h"
#include "syncconf/config.h"
#include "util/test_time.h"

namespace qv::test {

namespace asio = boost::asio;
namespace ln = sync::lan_net;
namespace tr = sync::transport;
namespace lan = sync::lan;
namespace supervisor = sync::supervisor;
using asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr std::string_view kLanAccount = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
inline const std::string kSpace = "01J00000000000000000000SPC";

inline asio::ip::address ip(const std::string& text) { return asio::ip::make_address(text); }


// Work on space.conn has to happen inside the constructor, whose last step moves the connection
// into db. After that the database is reached through db->lock().
struct LanDevice {
  ServeSpace space{false};
  std::string id;
  tr::Key32 device_key;
  supervisor::SharedDb db;
  tr::SyncIdentity identity;

  // ops: that many operations of origin device(0x77) in the op log.
  LanDevice(std::string device_id, uint8_t key_byte, int64_t ops = 0)
      : id(std::move(device_id)), device_key(key_of(key_byte)) {
    exec(space.conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {id});
    if (ops > 0) space.put_ops(device(0x77), 1, ops, 200);
    tr::store_account(space.conn, kLanAccount, kAccKey, device_key, "wss://relay.example", true);
    // Read back from the database instead of assembled here, so tests use the identity as storage
    // returns it.
    identity = *tr::load_identity(space.conn);
    db = supervisor::make_shared_db(std::move(space.conn));
  }
  tr::Key32 pubkey() const {
    auto pk = tr::device_signing_key(device_key);
    tr::Key32 out{};
    std::copy(pk.begin(), pk.end(), out.begin());
    return out;
  }
  // Gives this device the peer's verification key, without which its listener refuses the peer's
  // Intro. Calling it again restores an advert that a test deleted or damaged.
  void keep_advert_of(const LanDevice& peer) {
    lan::LanPeerAd ad;
    auto pk = peer.pubkey();
    ad.pubkey.assign(pk.begin(), pk.end());
    ad.ad_seq = 1;
    auto conn = db->lock();
    tr::store_lan_peer_ad(*conn, peer.id, ad);
  }
};

// Installs the fake protector for its lifetime. LanPair declares it first, so it is in place
// before the devices store their accounts and removed after they are gone.
struct ProtectorScope {
  ProtectorScope() { platform::set_protector(platform::fake_protector()); }
  ~ProtectorScope() { platform::set_protector(nullptr); }
};

class LanPair : public ::testing::Test {
 protected:
  // Short read limits let tests with silent peers end quickly; the 2000 ms totals leave room for
  // several reads.
  ln::LanTimings fast() {
    ln::LanTimings t;
    t.inbound_read = 300ms;
    t.inbound_total = 2000ms;
    t.dial_connect = 300ms;
    t.dial_read = 300ms;
    t.dial_total = 2000ms;
    return t;
  }
  // Only C stores an advert; B gets C's key through the DialJob. A test may call this again to get
  // a LanNet with a full token bucket.
  void SetUp() override {
    c.keep_advert_of(b);
    ln::LanNetConfig config;
    config.listen_addr = tcp::endpoint(ip("127.0.0.2"), 0);
    // Time stands still until a test changes now_ms, which makes token and expiry counts exact. It
    // is atomic because the clock may be read off the test thread.
    config.clock = [this] { return now_ms.load(); };
    config.timings = fast();
    lan = ln::LanNet::create(runtime.executor(), config);
  }

  // Links are reported on C's channel whichever device is passed. A higher runtime_gen stands for
  // the next runtime taking over the seat.
  ln::LanSeatRequest request(LanDevice& d, uint64_t runtime_gen = 1) {
    return ln::LanSeatRequest{kSpace, d.identity.account_id, d.id, d.db, view, gate,
                              c_up.first, runtime_gen, kAccKey, d.device_key};
  }
  uint16_t open_c_seat(uint64_t runtime_gen = 1) {
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and 0
    // returned.
    auto opened = lan->open_runtime_seat(request(c, runtime_gen));
    EXPECT_TRUE(std::holds_alternative<uint16_t>(opened));
    return std::holds_alternative<uint16_t>(opened) ? std::get<uint16_t>(opened) : 0;
  }
  ln::DialJob job_to_c(uint16_t port) {
    // Uses B's own gate and channel, so each side's refusals can be tested apart.
    ln::DialJob job(b.db, b_gate, b_up.first);
    job.account_id = std::string(kLanAccount);
    job.account_key = kAccKey;
    job.device_key = b.device_key;
    job.device_id = b.id;
    job.peer = c.id;
    job.peer_key = c.pubkey();
    job.targets = {ln::DialTarget{{127, 0, 0, 2}, port}};
    return job;
  }
  void dial(ln::DialJob job) {
    // Blocks until the dial has ended, so b_up can be read right away. C finishes on its own time
    // and has to be waited for.
    asio::co_spawn(runtime.executor(), ln::run_outbound(std::move(job), fast()), asio::use_future).get();
  }
  // Idle once every admitted connection has ended.
  bool settled() { return eventually([&] { return lan->in_flight() == 0; }); }

  ProtectorScope protector;
  rt::Runtime runtime{2};
  std::atomic<uint64_t> now_ms{1'000'000};
  LanDevice b{device(0xB), 0xB0};
  LanDevice c{device(0xC), 0xC0};
  tr::ActiveView view = std::make_shared<Mutex<std::set<std::string>>>("lan active view");
  // An empty optional lets peers through; once it holds a set, only the ids in it pass.
  tr::RosterGate gate = std::make_shared<Mutex<std::optional<std::set<std::string>>>>("roster gate");
  tr::RosterGate b_gate = std::make_shared<Mutex<std::optional<std::set<std::string>>>>("roster gate");
  std::pair<tr::LinkUpSender, tr::LinkUpReceiver> c_up = rt::bounded_channel<tr::HandshakenLink>(tr::kLinkUpCapacity);
  std::pair<tr::LinkUpSender, tr::LinkUpReceiver> b_up = rt::bounded_channel<tr::HandshakenLink>(tr::kLinkUpCapacity);
  // Declared last, so the fixture lets go of it before the channels, gates, clock and runtime it
  // was given.
  std::shared_ptr<ln::LanNet> lan;
};

}  // namespace qv::test
