// 10,000 realistic operations from A to B through quorvel-relay on 127.0.0.1 (ws), as Msg::Ops frames
// of 500 ops, each Send after the previous Ack, until B has opened and decoded them all; against a
// bare Beast WebSocket echo server on 127.0.0.1 and a client sending the same Send bytes
// stop-and-wait. The figure is the relay's cost (its codec, rules and second hop, and the device's
// framing and decoding) over the bare WebSocket round trip.
//
// Each frame is sealed as a device seals it (purpose op, bound to account, A and B), and B opens it
// with the transport's own open_frame; sealing happens before the timing, opening inside it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/util/ulid.h"
#include "oplog/clock.h"
#include "ratio.h"
#include "realistic_ops.h"
#include "sync/codec/crypto.h"
#include "sync/codec/msg.h"
#include "sync/transport/frame_hooks.h"
#include "sync/transport/relay_conn.h"
#include "sync/transport/relay_conn_int.h"
#include "util/relay_fixture.h"
#include "util/session_harness.h"
#include "sync/deck/relay_ledger.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace qv::sync::transport;
using namespace asio::experimental::awaitable_operators;
using qv::sync::engine::Msg;

constexpr int kRelayOps = 10'000;
constexpr int kPerFrame = 500;

// The account key both devices hold.
qv::sync::crypto::Key32 account_key() {
  qv::sync::crypto::Key32 key;
  key.fill(0x5A);
  return key;
}

// One frame's blob: a sealed Msg::Ops of these ops from `from` to `to`.
Bytes frame_blob(const std::string& account, const std::string& from, const std::string& to,
                 std::vector<qv::RemoteOp> ops) {
  return qv::sync::crypto::seal(account_key(), {account, from, to, qv::sync::KeyKind::Op},
                                Msg{Msg::Ops{from, std::move(ops)}});
}

std::vector<Bytes> all_frames(const std::string& account, const std::string& from, const std::string& to) {
  const auto ops = qv::bench::realistic_ops(kRelayOps);
  std::vector<Bytes> frames;
  for (int i = 0; i < kRelayOps; i += kPerFrame)
    frames.push_back(frame_blob(account, from, to, {ops.begin() + i, ops.begin() + i + kPerFrame}));
  return frames;
}

qv::rt::Awaitable<void> sender(RelayConn& conn, const std::vector<Bytes>& frames, const std::string& to) {
  uint64_t n = 0;
  for (const auto& blob : frames) {
    const ClientMsg send{ClientMsg::Send{++n, to, Lane::Mail, blob}};  // named: GCC 12 double-frees a braced temporary in co_await
    co_await send_frame(conn, send);
    for (;;) {
      ServerMsg msg = co_await recv_server_msg(conn, std::chrono::seconds(10));
      if (std::holds_alternative<ServerMsg::Ack>(msg.kind)) break;
    }
  }
}

// B's side: opens every delivered frame and counts the ops; a frame that does not open ends the run.
qv::rt::Awaitable<void> receiver(RelayConn& conn, const std::string& account, size_t& decoded) {
  const auto key = account_key();
  while (decoded < kRelayOps) {
    ServerMsg msg = co_await recv_server_msg(conn, std::chrono::seconds(10));
    auto* deliver = std::get_if<ServerMsg::Deliver>(&msg.kind);
    if (!deliver) continue;
    const OpenedFrame opened = open_frame(account, key, deliver->from, deliver->to, deliver->blob);
    const auto* message = std::get_if<OpenedFrame::Message>(&opened.kind);
    if (!message) co_return;
    decoded += std::get<Msg::Ops>(message->msg.kind).ops.size();
  }
}

// The reference server: echoes every message back, one thread of its own.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(io_, echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
    beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.read_message_max(8 * 1024 * 1024);
    try {
      co_await ws.async_accept(asio::use_awaitable);
      ws.binary(true);
      beast::flat_buffer buffer;
      for (;;) {
        buffer.clear();
        co_await ws.async_read(buffer, asio::use_awaitable);
        co_await ws.async_write(buffer.data(), asio::use_awaitable);
      }
    } catch (const boost::system::system_error&) {
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

qv::rt::Awaitable<void> echo_client(RelayConn& conn, const std::vector<Bytes>& sends) {
  auto& ws = conn.impl().ws;
  beast::flat_buffer buffer;
  for (const auto& bytes : sends) {
    co_await send_binary(conn, bytes);
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
  }
}

void BM_relay_round_trip_10k(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  qv::test::RelayProcess relay;
  const auto a = qv::test::make_device("01HZX3J4K5M6N7P8Q9R0STVWXY", "01HZX3J4K5M6N7P8Q9R0STVWXA");
  const auto b = qv::test::make_device(a.account, "01HZX3J4K5M6N7P8Q9R0STVWXB");
  qv::test::seed_account(relay, {a, b});
  EchoServer echo;
  qv::test::AsyncRunner runner;
  auto conn_a = runner.run(session_loop::open_authenticated(relay.url(), a.identity()));
  auto conn_b = runner.run(session_loop::open_authenticated(relay.url(), b.identity()));
  auto conn_echo = runner.run(connect_server(echo.url()));

  const auto frames = all_frames(a.account, a.device, b.device);
  std::vector<Bytes> sends;  // the same Send bytes, for the reference
  uint64_t n = 0;
  for (const auto& blob : frames) sends.push_back(encode_client_msg({ClientMsg::Send{++n, b.device, Lane::Mail, blob}}));

  size_t frame_bytes = frames.front().size();
  for (auto _ : state) {
    size_t decoded = 0;
    timer.subject([&] { runner.run(sender(conn_a.conn, frames, b.device) && receiver(conn_b.conn, a.account, decoded)); });
    if (decoded != kRelayOps) state.SkipWithError("B did not decode every op");
    timer.reference([&] { runner.run(echo_client(conn_echo, sends)); });
  }
  timer.report(state);
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(kRelayOps) * state.iterations() /
                                                   std::max(state.counters["subject_s"].value, 1e-9));
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
}
BENCHMARK(BM_relay_round_trip_10k)->Name("relay_round_trip_10k")->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

// The same 10,000 ops from A to B, now through two running relay sessions: A's deck stand-in
// serves one sealed 500-op Msg::Ops at a time through the relay data window (an OpsBatch record
// with the advance flag), and every Ack runs the session's receipt path (window, push mark in A's
// database, credential, next batch); B's session checks its identity per message and its deck
// stand-in opens each frame. The timing runs from A's start (B already online) until B holds all
// ops. Reference: the subject of relay_round_trip_10k, in the same run.
namespace {

using qv::test::SessionHarness;

class BenchDeck final : public SessionDeck {
 public:
  BenchDeck(std::string a, std::string b, std::string account)
      : a_(std::move(a)), b_(std::move(b)), account_(std::move(account)) {
    const auto ops = qv::bench::realistic_ops(kRelayOps);
    for (int i = 0; i < kRelayOps; i += kPerFrame)
      frames_.push_back(qv::sync::crypto::seal(SessionHarness::account_key(),
                                               {account_, a_, b_, qv::sync::KeyKind::Op},
                                               Msg{Msg::Ops{a_, {ops.begin() + i, ops.begin() + i + kPerFrame}}}));
  }
  deck::Served serve_peer(deck::Deck& d) override {
    deck::Served served;
    if (d.identity.device_id != a_ || d.host.relay_window.busy() || !running_ || next_ >= frames_.size())
      return served;
    const uint64_t seq = next_++;
    // The credential names a target the registry does not serve, so its commit is the registry's
    // "work gone" path: the receipt path runs in full without a real serving plan behind it.
    OpSupply supply{b_, Msg::Ops{},
                    OpsCredential(d.host.ops_works, d.host.works_signal, qv::test::harness_device_id(99), 1, seq)};
    const uint64_t ticket = d.host.relay_window.occupy(std::move(supply));
    deck::EnvelopeRecord record{deck::EnvelopeKind::OpsBatch, std::nullopt, ticket, true,
                                static_cast<int64_t>(seq + 1)};
    served.error = deck::send_relay_envelope(record, d, b_, frames_[seq], false);
    return served;
  }
  deck::IntakeOutcome accept_frame(deck::Deck& d, std::string_view from, std::string_view to,
                                   std::span<const uint8_t> blob) override {
    if (d.identity.device_id == b_ && from == a_) {
      auto opened = qv::sync::crypto::open<Msg>(d.identity.k_acc, {account_, from, to, qv::sync::KeyKind::Op}, blob);
      if (auto* msg = std::get_if<Msg>(&opened))
        if (auto* ops = std::get_if<Msg::Ops>(&msg->kind)) {
          received_ += ops->ops.size();
          return deck::IntakeDone{};
        }
    }
    return SessionDeck::accept_frame(d, from, to, blob);
  }
  void arm() {
    next_ = 0;
    received_ = 0;
    running_ = true;
  }
  size_t received() const { return received_.load(); }

 private:
  std::string a_, b_, account_;
  std::vector<Bytes> frames_;
  size_t next_ = 0;
  bool running_ = false;
  std::atomic<size_t> received_{0};
};

void BM_session_ops_10k(benchmark::State& state) {
  qv::bench::RatioTimer timer;
  // The reference's relay and connections.
  qv::test::RelayProcess relay;
  const auto a = qv::test::make_device("01HZX3J4K5M6N7P8Q9R0STVWXY", "01HZX3J4K5M6N7P8Q9R0STVWXA");
  const auto b = qv::test::make_device(a.account, "01HZX3J4K5M6N7P8Q9R0STVWXB");
  qv::test::seed_account(relay, {a, b});
  qv::test::AsyncRunner runner;
  auto conn_a = runner.run(session_loop::open_authenticated(relay.url(), a.identity()));
  auto conn_b = runner.run(session_loop::open_authenticated(relay.url(), b.identity()));
  const auto frames = all_frames(a.account, a.device, b.device);

  SessionHarness::Options options;
  options.timings = SyncTimings{};  // production timings: no keep-alive work during the run
  auto deck = std::make_shared<BenchDeck>(qv::test::harness_device_id(1), qv::test::harness_device_id(2),
                                          options.account);
  options.seams.deck = deck;
  for (auto _ : state) {
    SessionHarness h(options);
    h.start(1);
    if (!h.online(1)) state.SkipWithError("B did not come online");
    deck->arm();
    timer.subject([&] {
      h.start(0);
      h.eventually([&] { return deck->received() >= static_cast<size_t>(kRelayOps); }, std::chrono::seconds(60));
    });
    if (deck->received() != static_cast<size_t>(kRelayOps)) state.SkipWithError("B did not receive every op");
    if (h.status(0).error) state.SkipWithError(h.status(0).error->c_str());
    size_t decoded = 0;
    timer.reference([&] { runner.run(sender(conn_a.conn, frames, b.device) && receiver(conn_b.conn, a.account, decoded)); });
  }
  timer.report(state);
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(kRelayOps) * state.iterations() /
                                                   std::max(state.counters["subject_s"].value, 1e-9));
}
BENCHMARK(BM_session_ops_10k)->Name("session_ops_10k")->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
