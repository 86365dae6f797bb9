#include "sync/lan/lan_net.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "base/sql.h"
#include "lan_fixture.h"
#include "sync/codec/lan_wire.h"
#include "sync/lan/handshake.h"

namespace qv::test {
namespace {

// A hand-driven peer: a blocking socket from a chosen 127.0.0.x source.
struct RawPeer {
  asio::io_context io;
  tcp::socket s{io};
  RawPeer(const std::string& source, uint16_t port) {
    s.open(tcp::v4());
    s.bind(tcp::endpoint(ip(source), 0));
    s.connect(tcp::endpoint(ip("127.0.0.2"), port));
  }
  void send(const lan::LanWire& wire) {
    lan::Bytes frame = lan::encode_wire(wire);
    asio::write(s, asio::buffer(frame));
  }
  // True when a frame prefix arrives, false when the far end closes first.
  bool answered() {
    std::array<uint8_t, 4> prefix{};
    boost::system::error_code ec;
    asio::read(s, asio::buffer(prefix), ec);
    return !ec;
  }
};

lan::LanWire intro_of(const std::string& from, const tr::Key32& from_key, const LanDevice& to) {
  lan::InitiatorSetup setup{std::string(kLanAccount), kAccKey, from_key, from, to.id, to.pubkey()};
  return lan::Initiator::intro(setup).second;
}
lan::LanWire intro_from(const LanDevice& from, const LanDevice& to) { return intro_of(from.id, from.device_key, to); }

TEST(LanListenAddrs, KeepsSortedDistinctIpv4WithoutLoopback) {
  ln::InterfaceSource source = [] {
    return std::variant<std::vector<ln::IfaceAddr>, std::string>(std::vector<ln::IfaceAddr>{
        {true, {192, 168, 1, 20}, 24}, {false, {}, 64}, {true, {127, 0, 0, 1}, 8}, {true, {0, 0, 0, 0}, 0},
        {true, {10, 0, 0, 5}, 33}, {true, {10, 0, 0, 5}, 8}, {true, {192, 168, 1, 20}, 24}, {true, {10, 0, 0, 5}, 16}});
  };
  auto listed = std::get<std::vector<lan::IfaceNet>>(ln::listen_addrs(source));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].addr, (lan::Ipv4{10, 0, 0, 5}));
  EXPECT_EQ(listed[0].prefix_len, 8);
  EXPECT_EQ(listed[1].prefix_len, 16);
  EXPECT_EQ(listed[2].addr, (lan::Ipv4{192, 168, 1, 20}));
  ln::InterfaceSource failing = [] { return std::variant<std::vector<ln::IfaceAddr>, std::string>("没有权限"); };
  EXPECT_EQ(std::get<std::string>(ln::listen_addrs(failing)), "枚举本机网络接口失败:没有权限");
  EXPECT_TRUE(std::holds_alternative<std::vector<lan::IfaceNet>>(ln::listen_addrs(ln::system_interfaces())));
}

TEST_F(LanPair, AdmissionBoundsInFlightAndPerAddressAndRefillsTenPerSecond) {
  std::vector<ln::InboundPermit> held;
  for (int i = 1; i <= 11; ++i)
    if (auto p = lan->admit_inbound("127.0.0." + std::to_string(i))) held.push_back(std::move(*p));
  EXPECT_EQ(held.size(), 8u);  // tokens remain: the in-flight bound refuses 9 to 11
  held.clear();
  auto a = lan->admit_inbound("127.0.0.9"), b2 = lan->admit_inbound("127.0.0.9");
  ASSERT_TRUE(a && b2);
  EXPECT_FALSE(lan->admit_inbound("127.0.0.9"));
  a.reset();
  EXPECT_TRUE(lan->admit_inbound("127.0.0.9"));
  b2.reset();

  int admitted = 0;
  for (int i = 0; i < 30; ++i)
    if (auto p = lan->admit_inbound("127.0.1." + std::to_string(i))) {
      p->mark_failed();
      ++admitted;
    }
  EXPECT_EQ(admitted, 10);  // the blameless permits above gave their tokens back
  EXPECT_FALSE(lan->admit_inbound("127.0.2.1"));
  now_ms += 100;  // one token
  auto last = lan->admit_inbound("127.0.2.2");
  EXPECT_TRUE(last);
  now_ms -= 5000;  // a clock reading earlier refills nothing
  EXPECT_LT(lan->tokens(), 1.0);
}

TEST_F(LanPair, SeatsGenerationsAndTombstones) {
  uint16_t port = open_c_seat(1);
  EXPECT_NE(port, 0);
  uint64_t gen = *lan->seat_gen(kSpace);
  EXPECT_EQ(open_c_seat(1), port);  // same runtime, same identity: the same seat
  EXPECT_EQ(*lan->seat_gen(kSpace), gen);
  EXPECT_EQ(open_c_seat(2), port);  // the next runtime: a new seat
  EXPECT_GT(*lan->seat_gen(kSpace), gen);
  lan->release_seats(kSpace, 1);  // another runtime's: stays
  EXPECT_TRUE(lan->seat_gen(kSpace));

  lan->close_runtime_seat(kSpace, 5);  // not the seat's runtime: the seat stays, the tombstone is set
  EXPECT_TRUE(lan->seat_gen(kSpace));
  for (uint64_t refused : {4u, 5u})
    EXPECT_EQ(std::get<std::string>(lan->open_runtime_seat(request(c, refused))), ln::kSeatRevoked);
  EXPECT_EQ(open_c_seat(6), port);
  lan->close_runtime_seat(kSpace, 3);  // keeps 5
  EXPECT_FALSE(lan->seat_gen(kSpace) == std::nullopt);
  EXPECT_EQ(std::get<std::string>(lan->open_runtime_seat(request(c, 5))), ln::kSeatRevoked);
  lan->close_runtime_seat(kSpace, 6);
  EXPECT_FALSE(lan->seat_gen(kSpace));
}

TEST_F(LanPair, BindFallsBackToAnEphemeralPortAndNamesAnAddressTheMachineLacks) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(ip("127.0.0.2"), 0));
  ln::LanNetConfig config;
  config.listen_addr = taken.local_endpoint();
  auto busy = ln::LanNet::create(runtime.executor(), config);
  auto opened = busy->open_runtime_seat(request(c));
  ASSERT_TRUE(std::holds_alternative<uint16_t>(opened));
  EXPECT_NE(std::get<uint16_t>(opened), taken.local_endpoint().port());

  config.listen_addr = tcp::endpoint(ip("192.0.2.1"), ln::kLanPort);  // bind only: nothing is sent
  auto absent = ln::LanNet::create(runtime.executor(), config);
  auto text = std::get<std::string>(absent->open_runtime_seat(request(c)));
  const std::string not_here = boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category()).message();
  EXPECT_EQ(text, "局域网监听绑不上(192.0.2.1:24618:" + not_here + ";临时端口:" + not_here + ")");
  EXPECT_FALSE(absent->listening());
}

TEST_F(LanPair, DialAndAcceptLinkWithOneLinkIdAndTheTokenComesBack) {
  uint16_t port = open_c_seat();
  auto started = std::chrono::steady_clock::now();
  dial(job_to_c(port));
  auto at_b = b_up.second.try_recv();
  ASSERT_TRUE(eventually([&] { return c_up.second.size() == 1; }));
  auto at_c = c_up.second.try_recv();
  ASSERT_TRUE(at_b && at_c);
  EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(1s));
  EXPECT_EQ(at_b->peer_id, c.id);
  EXPECT_EQ(at_c->peer_id, b.id);
  EXPECT_EQ(at_b->link_id, at_c->link_id);
  ASSERT_TRUE(settled());
  EXPECT_DOUBLE_EQ(lan->tokens(), 10.0);
  EXPECT_EQ(lan->replay_entries(kSpace), 1u);
}

// Each acceptor case on a fresh LanNet whose clock stands still: 9 tokens left means the
// connection kept its token spent, 10 that it was given back.
TEST_F(LanPair, AcceptorRefusalsAndWhoKeepsTheBlame) {
  struct Case {
    const char* name;
    std::function<void(uint16_t port)> run;
    double tokens_after;
  };
  auto genuine = [&] { return intro_from(b, c); };
  auto mutated = [&](std::function<void(lan::LanWire::Intro&)> change) {
    return [=, this](uint16_t port) {
      lan::LanWire wire = intro_from(b, c);
      change(std::get<lan::LanWire::Intro>(wire.kind));
      RawPeer peer("127.0.0.3", port);
      peer.send(wire);
      EXPECT_FALSE(peer.answered());
    };
  };
  std::vector<Case> cases = {
      {"silent", [](uint16_t port) { RawPeer peer("127.0.0.3", port); EXPECT_FALSE(peer.answered()); }, 9.0},
      {"ping first",
       [](uint16_t port) {
         RawPeer peer("127.0.0.3", port);
         peer.send(lan::LanWire{lan::LanWire::Ping{}});
         EXPECT_FALSE(peer.answered());
       },
       9.0},
      {"ver 2", mutated([](auto& i) { i.ver = 2; }), 9.0},
      {"lower-case from",
       mutated([](auto& i) { std::transform(i.from.begin(), i.from.end(), i.from.begin(), ::tolower); }), 9.0},
      {"31-byte nonce", mutated([](auto& i) { i.nonce_d.resize(31); }), 9.0},
      {"MAC for another device", [&](uint16_t port) {
         LanDevice other(device(0xD), 0xD0);
         RawPeer peer("127.0.0.3", port);
         peer.send(intro_from(b, other));
         EXPECT_FALSE(peer.answered());
       }, 9.0},
      {"no advert", [&](uint16_t port) {
         {
           auto conn = c.db->lock();
           exec(*conn, "DELETE FROM sync_meta WHERE key = 'lan_peer:' || ?1", {b.id});
         }
         RawPeer peer("127.0.0.3", port);
         peer.send(genuine());
         EXPECT_FALSE(peer.answered());
       }, 9.0},
      {"damaged advert", [&](uint16_t port) {
         {
           auto conn = c.db->lock();
           exec(*conn, "UPDATE sync_meta SET value = 'zz' WHERE key = 'lan_peer:' || ?1", {b.id});
         }
         RawPeer peer("127.0.0.3", port);
         peer.send(genuine());
         EXPECT_FALSE(peer.answered());
       }, 10.0},
      {"stall after Accept", [&](uint16_t port) {
         RawPeer peer("127.0.0.3", port);
         peer.send(genuine());
         EXPECT_TRUE(peer.answered());  // the Accept; no Confirm follows
       }, 9.0},
      {"already linked", [&](uint16_t port) {
         view->lock()->insert(b.id);
         RawPeer peer("127.0.0.3", port);
         peer.send(genuine());
         EXPECT_FALSE(peer.answered());
       }, 9.0},
      {"full link-up channel", [&](uint16_t port) {
         for (size_t i = 0; i < tr::kLinkUpCapacity; ++i)
           ASSERT_EQ(c_up.first.try_send(tr::HandshakenLink{tcp::socket(runtime.executor()), "x", {}}),
                     rt::TrySend::Sent);
         dial(job_to_c(port));
         EXPECT_EQ(c_up.second.size(), tr::kLinkUpCapacity);
       }, 10.0},
      {"peer not in the armed gate", [&](uint16_t port) {
         *gate->lock() = std::set<std::string>{device(0xE)};
         std::optional<ln::DialEnd> ended;
         asio::co_spawn(runtime.executor(),
                        ln::run_outbound(job_to_c(port), fast(), [&](const std::string&, ln::DialEnd e) { ended = e; }),
                        asio::use_future)
             .get();
         EXPECT_EQ(c_up.second.size(), 0u);
         EXPECT_FALSE(b_up.second.try_recv());  // refused before the Accept: B holds no half link
         EXPECT_EQ(ended, ln::DialEnd::Refused);
         ASSERT_TRUE(settled());
         EXPECT_EQ(lan->tally().refused_inbound, (std::map<std::string, uint64_t>{{b.id, 1}}));
       }, 9.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.keep_advert_of(b);
    view->lock()->clear();
    gate->lock()->reset();
    while (c_up.second.try_recv()) {
    }
    while (b_up.second.try_recv()) {
    }
    SetUp();
    uint16_t port = open_c_seat();
    k.run(port);
    ASSERT_TRUE(settled());
    EXPECT_DOUBLE_EQ(lan->tokens(), k.tokens_after);
  }
}

TEST_F(LanPair, ReplacedSeatReapsAHandshakeWithoutBlame) {
  uint16_t port = open_c_seat(1);
  RawPeer peer("127.0.0.3", port);
  peer.send(intro_from(b, c));
  ASSERT_TRUE(peer.answered());
  open_c_seat(2);  // the next runtime: the matched connection is aborted
  ASSERT_TRUE(settled());
  EXPECT_DOUBLE_EQ(lan->tokens(), 10.0);
  EXPECT_EQ(lan->replay_entries(kSpace), 0u);  // the new seat's cache is empty
}

TEST_F(LanPair, DiallerStopsWhenItsGateRefusesThePeer) {
  uint16_t port = open_c_seat();
  *b_gate->lock() = std::set<std::string>{};
  dial(job_to_c(port));
  EXPECT_FALSE(b_up.second.try_recv());
}

TEST_F(LanPair, AReplayedIntroIsADuplicateForTenMinutes) {
  uint16_t port = open_c_seat();
  lan::LanWire intro = intro_from(b, c);
  {
    RawPeer first("127.0.0.3", port);
    first.send(intro);
    EXPECT_TRUE(first.answered());
  }
  ASSERT_TRUE(settled());
  now_ms += 599'999;
  {
    RawPeer again("127.0.0.4", port);
    again.send(intro);
    EXPECT_FALSE(again.answered());
  }
  ASSERT_TRUE(settled());
  now_ms += 1;
  {
    RawPeer later("127.0.0.5", port);
    later.send(intro);
    EXPECT_TRUE(later.answered());  // an Accept, but without a Confirm no link
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(c_up.second.size(), 0u);
}

// A thousand Intros with bad MACs, then a thousand with good MACs from senders C does not know:
// never more than 8 in flight or 1,024 cache entries; a genuine dial still links afterwards.
TEST_F(LanPair, FloodOfIntrosStaysWithinTheBounds) {
  uint16_t port = open_c_seat();
  size_t most_in_flight = 0;
  std::atomic<bool> flooding{true};
  std::thread watch([&] {
    while (flooding) {
      most_in_flight = std::max(most_in_flight, lan->in_flight());
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    lan::LanWire wire = i < 1000 ? intro_from(b, c) : intro_of(device(0x1000 + i), key_of(0x30), c);
    if (i < 1000) std::get<lan::LanWire::Intro>(wire.kind).mac[0] ^= 1;
    try {
      RawPeer peer("127.0.0." + std::to_string(10 + i % 200), port);
      peer.send(wire);
    } catch (const boost::system::system_error&) {
      // a connection closed before the Intro was written
    }
    now_ms += 20;  // tokens flow back at 10 per second
  }
  // The listener may still hold flood connections in its accept queue, and each one it admits
  // spends a token. A silent connection queued behind them is closed only once it was accepted
  // (refused at once, or admitted and timed out), so when it sees the close the queue ahead of it
  // is empty.
  {
    RawPeer last_in_queue("127.0.0.250", port);
    EXPECT_FALSE(last_in_queue.answered());
  }
  ASSERT_TRUE(settled());
  flooding = false;
  watch.join();
  EXPECT_LE(most_in_flight, ln::kInboundInFlight);
  EXPECT_LE(lan->replay_entries(kSpace), lan::kReplayCacheEntries);
  EXPECT_GT(lan->replay_entries(kSpace), 0u);
  EXPECT_LE(lan->tally().refused_inbound.size(), 65u);  // a thousand made-up senders: 64 and "*"
  // The genuine dial, with the bucket refilled, under the program's own dial deadlines: the short
  // test ones can elapse on a loaded machine. One more try (after another refill) is allowed for a
  // handshake read that still timed out; a listener the flood broke refuses every try.
  bool linked = false;
  for (int attempt = 0; attempt < 2 && !linked; ++attempt) {
    now_ms += 2000;
    ASSERT_TRUE(settled());
    asio::co_spawn(runtime.executor(), ln::run_outbound(job_to_c(port)), asio::use_future).get();
    linked = b_up.second.try_recv().has_value();
  }
  EXPECT_TRUE(linked);
  EXPECT_TRUE(eventually([&] { return c_up.second.size() == 1; })) << lan->replay_entries(kSpace);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// Forwards one connection between the dialler and the listener, both ways, and cuts both sockets
// once `budget` bytes have passed in all.
class CuttingProxy {
 public:
  CuttingProxy(uint16_t target_port, size_t budget) : budget_(budget) {
    listener_.open(tcp::v4());
    listener_.bind(tcp::endpoint(ip("127.0.0.4"), 0));
    listener_.listen();
    worker_ = std::thread([this, target_port] { run(target_port); });
  }
  ~CuttingProxy() {
    boost::system::error_code ignored;
    listener_.close(ignored);
    worker_.join();
  }
  uint16_t port() const { return listener_.local_endpoint().port(); }

 private:
  void run(uint16_t target_port) {
    boost::system::error_code ec;
    tcp::socket from(io_), to(io_);
    listener_.accept(from, ec);
    if (ec) return;
    to.open(tcp::v4());
    to.bind(tcp::endpoint(ip("127.0.0.4"), 0));
    to.connect(tcp::endpoint(ip("127.0.0.2"), target_port), ec);
    if (ec) return;
    forward(from.native_handle(), to.native_handle());
  }
  // One thread, both directions: poll, pass on what the budget allows, and close both at the cut or
  // at either end's close.
  void forward(int a, int b) {
    std::array<uint8_t, 64> buf{};
    for (;;) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 3000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        size_t allowed = std::min(static_cast<size_t>(n), budget_);
        budget_ -= allowed;
        if (allowed && ::send(fds[1 - i].fd, buf.data(), allowed, MSG_NOSIGNAL) != static_cast<ssize_t>(allowed)) return;
        if (allowed < static_cast<size_t>(n)) return;  // the cut: both sockets close as run returns
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor listener_{io_};
  size_t budget_;
  std::thread worker_;
};

// A cut anywhere in the handshake: nobody hangs, C's inbound table empties, and a side links only
// when the bytes it needed all arrived (the acceptor never before the whole Confirm).
TEST_F(LanPair, LinkCutAtAnyByteOfTheHandshake) {
  uint16_t port = open_c_seat();
  for (size_t k : {size_t{0}, size_t{2}, size_t{4}, size_t{64}, size_t{129}, size_t{130}, size_t{134},
                   size_t{300}, size_t{420}, size_t{520}, size_t{100000}}) {
    SCOPED_TRACE(k);
    now_ms += 1000;  // tokens for the next attempt
    {
      CuttingProxy proxy(port, k);
      ln::DialJob job = job_to_c(port);
      job.targets = {ln::DialTarget{{127, 0, 0, 4}, proxy.port()}};
      dial(std::move(job));
    }
    ASSERT_TRUE(settled());
    bool at_b = b_up.second.try_recv().has_value();
    bool at_c = c_up.second.try_recv().has_value();
    if (k == 100000) {
      EXPECT_TRUE(at_b && at_c);
    }
    if (at_c) {
      EXPECT_TRUE(at_b);  // C links only after B has sent its Confirm
    }
    if (k < 130) {
      EXPECT_FALSE(at_b || at_c);  // not even the Intro arrived whole
    }
  }
}

}  // namespace
}  // namespace qv::test
