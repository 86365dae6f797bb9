#include "relay/src/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "base/log.h"
#include "relay/src/connection.h"
#include "relay/src/control_loop.h"
#include "relay/src/failure_text.h"
#include "relay/src/state_keeper.h"
#include "relay/src/state_lock.h"

namespace qv::relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopGrace = 1s;  // how long a stop waits for the connections to close

// The address a connection counts under: an IPv4 peer on an IPv6 listener as its IPv4 address.
std::string remote_address(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

// Takes an accepted socket as connection `id`, or closes it when the admission refuses it.
void take_connection(Hub& hub, uint64_t id, tcp::socket socket, ssl::context* tls) {
  hub.rules.faults().after_await("accept");
  boost::system::error_code peer_ec;
  const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  if (peer_ec) return;  // gone already
  const std::string address = remote_address(peer);
  const auto now = std::chrono::steady_clock::now();
  if (auto refusal = hub.admission.admit(id, address, now)) {
    if (auto line = hub.admission.refusal_line(address, *refusal, now)) log_info(*line);
    socket.close(peer_ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), peer_ec);
  try {
    hub.live[id] = start_connection(hub, id, peer, address, std::move(socket), tls);
  } catch (...) {
    hub.admission.gone(id);  // it never started: nothing else counts it
    throw;
  }
}

// A failure while one connection is taken (an allocation, a TLS session that cannot be made) drops
// that connection; the loop accepts on.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Hub& hub, ssl::context* tls) {
  uint64_t next_id = 1;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {  // out of file descriptors, for one: wait a little rather than spin
      log_warn("accept failed: " + ec.message());
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    try {
      take_connection(hub, next_id++, std::move(socket), tls);
    } catch (...) {
      log_warn("a new connection was dropped: " + caught_failure_text());
    }
  }
}

// SIGTERM or SIGINT: no new connection, a close message to every open one, and the end once they
// are gone or the grace period has passed.
asio::awaitable<void> stop_on_signal(asio::io_context& io, Hub& hub, tcp::acceptor& acceptor) {
  asio::signal_set signals(io, SIGTERM, SIGINT);
  auto [ec, signo] = co_await signals.async_wait(asio::as_tuple(use_awaitable));
  if (ec) co_return;
  log_info(fmt::format("stopping on {}: {} connections open", signo == SIGTERM ? "SIGTERM" : "SIGINT",
                       hub.live.size()));
  acceptor.close();
  const auto live = hub.live;  // shut_down may end a connection, which leaves the map
  for (const auto& [id, weak] : live)
    if (auto conn = weak.lock()) conn->shut_down();
  asio::steady_timer wait(io);
  const auto until = std::chrono::steady_clock::now() + kStopGrace;
  while (!hub.live.empty() && std::chrono::steady_clock::now() < until) {
    wait.expires_after(20ms);
    co_await wait.async_wait(asio::as_tuple(use_awaitable));
  }
  io.stop();
}

std::variant<std::optional<ssl::context>, std::string> tls_context(const ServerOptions& options);

// SIGHUP: the certificate and key are read again (a renewed certificate), for the connections that
// come from now on. A pair that does not load leaves the old one serving.
asio::awaitable<void> reload_on_sighup(asio::io_context& io, const ServerOptions& options, ssl::context* tls) {
  asio::signal_set signals(io, SIGHUP);
  for (;;) {
    auto [ec, signo] = co_await signals.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    if (!tls) {
      log_info("SIGHUP: no TLS certificate to reload");
      continue;
    }
    auto fresh = tls_context(options);  // tried apart first: a half-loaded pair must not serve
    if (const auto* refusal = std::get_if<std::string>(&fresh)) {
      log_warn("SIGHUP: the certificate was not reloaded, the old one serves on: " + *refusal);
      continue;
    }
    boost::system::error_code load_ec;
    tls->use_certificate_chain_file(options.tls_cert, load_ec);
    if (!load_ec) tls->use_private_key_file(options.tls_key, ssl::context::pem, load_ec);
    if (load_ec) log_warn("SIGHUP: the certificate was not reloaded: " + load_ec.message());
    else log_info("SIGHUP: TLS certificate reloaded from " + options.tls_cert);
  }
}

// The listen address, or why it cannot be used: outside the loopback only with TLS or --plain-ws.
std::variant<tcp::endpoint, std::string> listen_endpoint(const ServerOptions& options) {
  const std::string& listen = options.listen;
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return "--listen must be ADDR:PORT, for instance 0.0.0.0:24700";
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  const std::string port_text = listen.substr(colon + 1);
  if (ec || port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos ||
      port_text.size() > 5 || std::stoul(port_text) > 65535)
    return "--listen must be an IP address and a port, for instance 0.0.0.0:24700";
  if (!addr.is_loopback() && options.tls_cert.empty() && !options.plain_ws)
    return "listening on " + listen + " without TLS needs --plain-ws (devices would send metadata in the clear); " +
           "give --tls-cert and --tls-key for wss";
  return tcp::endpoint(addr, static_cast<uint16_t>(std::stoul(port_text)));
}

std::variant<std::optional<ssl::context>, std::string> tls_context(const ServerOptions& options) {
  if (options.tls_cert.empty()) return std::optional<ssl::context>();
  std::optional<ssl::context> tls(std::in_place, ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(options.tls_cert, ec);
  if (ec) return "cannot load the TLS certificate " + options.tls_cert + ": " + ec.message();
  tls->use_private_key_file(options.tls_key, ssl::context::pem, ec);
  if (ec) return "cannot load the TLS key " + options.tls_key + ": " + ec.message();
  return tls;
}

// The state under its lock, and the writer that stores every account change.
struct KeptState {
  StateLock lock;
  std::unique_ptr<StateKeeper> keeper;
};

// Takes the state's lock, loads the stored accounts and known addresses and has every change (and
// newly known address) stored off this thread;
// `stored` is cancelled each time a change's outcome has been handled. Nothing, with the reason on
// stderr, when the state cannot be read or written: a relay must not start empty over accounts it
// had, nor take changes it cannot keep.
std::optional<KeptState> keep_accounts(asio::io_context& io, Hub& hub, const std::string& path,
                                       asio::steady_timer& stored) {
  try {
    StateLock lock = StateLock::take(path);
    StateFile file = StateFile::open(path);
    hub.rules.restore_accounts(file.load());
    const auto wall = std::chrono::system_clock::now();
    hub.admission.restore_known(file.known_addresses(wall - hub.options.connections.known_for, kRememberedAddresses),
                                std::chrono::steady_clock::now(), wall);
    // An outcome that throws loses its answer, never the relay's thread.
    const auto post = [&io, &stored](std::function<void()> done) {
      asio::post(io, [&stored, done = std::move(done)] {
        try {
          done();
        } catch (...) {
          log_warn("an account change's outcome was dropped: " + caught_failure_text());
        }
        stored.cancel();
      });
    };
    auto keeper = std::make_unique<StateKeeper>(std::move(file), post);
    hub.rules.store_accounts_with(keeper.get());
    hub.admission.store_known_with(keeper.get());
    return KeptState{std::move(lock), std::move(keeper)};
  } catch (const std::exception& e) {
    std::cerr << "quorvel-relay: " << e.what() << "\n";
    return std::nullopt;
  }
}

}  // namespace

int run_server(const ServerOptions& options) {
  const auto endpoint = listen_endpoint(options);
  if (const auto* refusal = std::get_if<std::string>(&endpoint)) {
    std::cerr << "quorvel-relay: " << *refusal << "\n";
    return 2;
  }
  auto tls = tls_context(options);
  if (const auto* refusal = std::get_if<std::string>(&tls)) {
    std::cerr << "quorvel-relay: " << *refusal << "\n";
    return 2;
  }
  ssl::context* tls_ctx = std::get<0>(tls) ? &*std::get<0>(tls) : nullptr;
  ::signal(SIGPIPE, SIG_IGN);  // a closed stderr must not end the relay

  Hub hub(options);
  asio::io_context io(1);
  asio::steady_timer stored(io, asio::steady_timer::time_point::max());
  std::optional<KeptState> state;  // before the acceptor: its writer ends after the last connection
  if (!options.state_file.empty() && !(state = keep_accounts(io, hub, options.state_file, stored))) return 2;

  std::optional<tcp::acceptor> acceptor;
  try {
    acceptor.emplace(io, std::get<tcp::endpoint>(endpoint));
  } catch (const boost::system::system_error& e) {
    std::cerr << "quorvel-relay: cannot listen on " << options.listen << ": " << e.code().message() << "\n";
    return 2;
  }
  const tcp::endpoint bound = acceptor->local_endpoint();
  log_info(fmt::format("quorvel-relay listening on {} ({}){}",
                       (bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string()) +
                           ":" + std::to_string(bound.port()),
                       tls_ctx ? "wss" : "ws", options.state_file.empty() ? "" : ", accounts in " + options.state_file));
  log_info("accounts: " + hub.rules.registration_summary());
  asio::co_spawn(io, accept_loop(*acceptor, hub, tls_ctx), asio::detached);
  asio::co_spawn(io, stop_on_signal(io, hub, *acceptor), asio::detached);
  asio::co_spawn(io, reload_on_sighup(io, options, tls_ctx), asio::detached);
  if (options.test_control) {
    std::cout << bound.port() << std::endl;
    asio::co_spawn(io, control_loop(io, hub.rules, stored), asio::detached);
  }
  io.run();
  hub.rules.store_accounts_with(nullptr);
  hub.admission.store_known_with(nullptr);
  state.reset();  // stores what is still queued; every change answered is on disk already
  log_info("stopped");
  return 0;
}

}  // namespace qv::relay
