// 10,000 realistic operations from A to B through qv_relay on 127.0.0.1 (ws), as Msg::Ops frames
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

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace qv::sync::transport;
using namespace asio::experimental::awaitable_operators;
using qv::sync::engine::Msg;

constexpr int kOps = 10'000;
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
  const auto ops = qv::bench::realistic_ops(kOps);
  std::vector<Bytes> frames;
  for (int i = 0; i < kOps; i += kPerFrame)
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
  while (decoded < kOps) {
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
  auto& ws = *conn.impl().plain;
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
    if (decoded != kOps) state.SkipWithError("B did not decode every op");
    timer.reference([&] { runner.run(echo_client(conn_echo, sends)); });
  }
  timer.report(state);
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(kOps) * state.iterations() /
                                                   std::max(state.counters["subject_s"].value, 1e-9));
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
}
BENCHMARK(BM_relay_round_trip_10k)->Name("relay_round_trip_10k")->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
