#include "relay/src/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <iostream>

#include "relay/src/state_file.h"

namespace qv::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::use_awaitable;

namespace {

constexpr size_t kReadMessageMax = 8 * 1024 * 1024;

// One connection: the rules push items, the writer coroutine writes them in order.
template <class Ws>
class Connection : public Link, public std::enable_shared_from_this<Connection<Ws>> {
 public:
  template <class... Args>
  Connection(RelayRules& rules, uint64_t conn_id, Args&&... args)
      : rules_(rules), ws_(std::forward<Args>(args)...), wake_(ws_.get_executor()) {
    id = conn_id;
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  void push(Out out) override {
    if (closed_) return;
    outbox_.push_back(std::move(out));
    wake_.cancel();
  }

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    if (!co_await accept()) co_return;
    asio::co_spawn(ws_.get_executor(), write_loop(), asio::detached);
    rules_.on_open(*this);
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(use_awaitable));
      if (ec) break;
      if (!ws_.got_binary()) continue;
      const auto data = buffer.cdata();
      rules_.on_frame(*this, {static_cast<const uint8_t*>(data.data()), data.size()});
    }
    finish();
  }

 private:
  asio::awaitable<bool> accept() {
    if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(use_awaitable));
      if (ec) co_return false;
    }
    if (rules_.faults().withhold_upgrade) {  // hold the socket, answer nothing
      beast::flat_buffer sink;
      for (;;) {
        sink.clear();
        auto [ec, n] = co_await beast::get_lowest_layer(ws_).async_read_some(sink.prepare(1024),
                                                                             asio::as_tuple(use_awaitable));
        if (ec) co_return false;
      }
    }
    ws_.read_message_max(kReadMessageMax);
    // One frame per message: the default cuts a snapshot chunk into 4 KiB frames, one read each.
    ws_.auto_fragment(false);
    ws_.binary(true);
    auto [ec] = co_await ws_.async_accept(asio::as_tuple(use_awaitable));
    co_return !ec;
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    outbox_.clear();
    wake_.cancel();
    rules_.on_gone(*this);
  }

  void drop_socket() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    while (!closed_) {
      if (outbox_.empty()) {
        co_await wake_.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      Out out = std::move(outbox_.front());
      outbox_.pop_front();
      boost::system::error_code ec;
      switch (out.kind) {
        case Out::Kind::Binary:
          ws_.binary(true);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(out.bytes), asio::as_tuple(use_awaitable));
          break;
        case Out::Kind::Text:
          ws_.text(true);
          std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(out.bytes), asio::as_tuple(use_awaitable));
          ws_.binary(true);
          break;
        case Out::Kind::Ping:
          std::tie(ec) = co_await ws_.async_ping(payload(out), asio::as_tuple(use_awaitable));
          break;
        case Out::Kind::Pong:
          std::tie(ec) = co_await ws_.async_pong(payload(out), asio::as_tuple(use_awaitable));
          break;
        case Out::Kind::Close:
          std::tie(ec) = co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
          drop_socket();
          co_return;
        case Out::Kind::Drop:
          drop_socket();
          co_return;
        case Out::Kind::Pause: {
          asio::steady_timer pause(ws_.get_executor(), out.pause);
          co_await pause.async_wait(asio::as_tuple(use_awaitable));
          break;
        }
      }
      if (ec) {
        drop_socket();
        co_return;
      }
    }
  }

  static websocket::ping_data payload(const Out& out) {
    return websocket::ping_data(reinterpret_cast<const char*>(out.bytes.data()),
                                std::min<size_t>(out.bytes.size(), 125));
  }

  RelayRules& rules_;
  Ws ws_;
  asio::steady_timer wake_;  // cancelled to wake the writer
  std::deque<Out> outbox_;
  bool closed_ = false;
};

using PlainConn = Connection<websocket::stream<beast::tcp_stream>>;
using TlsConn = Connection<websocket::stream<ssl::stream<beast::tcp_stream>>>;

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, RelayRules& rules, ssl::context* tls) {
  uint64_t next_id = 1;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    auto ex = acceptor.get_executor();
    if (tls) {
      auto conn = std::make_shared<TlsConn>(rules, next_id++, beast::tcp_stream(std::move(socket)), *tls);
      asio::co_spawn(ex, conn->run(), asio::detached);
    } else {
      auto conn = std::make_shared<PlainConn>(rules, next_id++, beast::tcp_stream(std::move(socket)));
      asio::co_spawn(ex, conn->run(), asio::detached);
    }
  }
}

asio::awaitable<void> control_loop(asio::io_context& io, RelayRules& rules) {
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(use_awaitable));
    if (ec) break;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    nlohmann::json answer;
    const auto command = nlohmann::json::parse(line, nullptr, false);
    if (command.is_discarded() || !command.is_object()) answer = {{"ok", false}, {"error", "not a JSON object"}};
    else if (command.value("cmd", "") == "stop") break;
    else answer = rules.control(command);
    std::cout << answer.dump() << std::endl;
  }
  io.stop();
}

std::optional<tcp::endpoint> listen_endpoint(const std::string& listen, bool outside_loopback) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec || (!addr.is_loopback() && !outside_loopback)) return std::nullopt;
  try {
    return tcp::endpoint(addr, static_cast<uint16_t>(std::stoul(listen.substr(colon + 1))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Loads the stored accounts and saves them after every change. A save that fails is reported on
// stderr and the relay goes on: the next change writes the whole state again.
bool keep_accounts(RelayRules& rules, const std::string& path) {
  auto file = std::make_shared<StateFile>(path);
  try {
    if (auto stored = file->load()) rules.restore_accounts(*stored);
  } catch (const std::exception& e) {
    std::cerr << "qv_relay: " << e.what() << "\n";
    return false;
  }
  rules.on_accounts_changed([file](const nlohmann::json& state) {
    try {
      file->save(state);
    } catch (const std::exception& e) {
      std::cerr << "qv_relay: " << e.what() << "\n";
    }
  });
  return true;
}

}  // namespace

int run_server(const ServerOptions& options) {
  const auto endpoint = listen_endpoint(options.listen, options.listen_outside_loopback);
  if (!endpoint) {
    std::cerr << (options.listen_outside_loopback ? "qv_relay: --listen must be an IP address with a port\n"
                                                  : "qv_relay: --listen must be a loopback address with a port\n");
    return 2;
  }
  asio::io_context io(1);
  std::optional<ssl::context> tls;
  if (!options.tls_cert.empty() || !options.tls_key.empty()) {
    tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec1, ec2;
    tls->use_certificate_chain_file(options.tls_cert, ec1);
    tls->use_private_key_file(options.tls_key, ssl::context::pem, ec2);
    if (ec1 || ec2) {
      std::cerr << "qv_relay: cannot load the TLS certificate or key\n";
      return 2;
    }
  }
  RelayRules rules(options.limits);
  if (!options.state_file.empty() && !keep_accounts(rules, options.state_file)) return 2;
  tcp::acceptor acceptor(io, *endpoint);
  std::cout << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, accept_loop(acceptor, rules, tls ? &*tls : nullptr), asio::detached);
  asio::co_spawn(io, control_loop(io, rules), asio::detached);
  io.run();
  return 0;
}

}  // namespace qv::relay
