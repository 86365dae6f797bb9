// The handshake run over a real loopback connection, one frame at a time, as dialler and listener do.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "sync/lan/frame_io.h"
#include "sync/lan/handshake.h"
#include "fixtures/sync_keys.h"
#include "sync/transport/signing.h"

namespace qv::sync::lan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using lan_net::read_frame;
using lan_net::Socket;
using lan_net::write_frame;


// Both ends are coroutines on one io_context, run by this thread alone. Each suspends at its
// reads, so they take turns, and `trouble` needs no lock.
TEST(LanHandshakeLink, BothEndsLinkOverLoopbackFromDistinctSources) {
  const std::string account = "01J00000000000000000000ACC", dev_b = "01J0000000000000000000000B",
                    dev_c = "01J0000000000000000000000C";
  const Key32 account_key = test::key_filled(0x11), seed_b = test::key_filled(0x21), seed_c = test::key_filled(0x22);
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  Socket dialler(io.get_executor()), accepted(io.get_executor());
  // bind needs an open socket, so the dialler is opened by hand. Binding it to its own loopback
  // address before connecting makes the two ends' sources distinguishable.
  dialler.open(tcp::v4());
  dialler.bind(tcp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
  dialler.connect(listener.local_endpoint());
  listener.accept(accepted);
  EXPECT_EQ(accepted.remote_endpoint().address().to_string(), "127.0.0.3");

  std::optional<HandshakeOutcome> at_b, at_c;
  std::string trouble;
  asio::co_spawn(io, [&]() -> rt::Awaitable<void> {
    auto [ini, intro] = Initiator::intro(
        InitiatorSetup{account, account_key, seed_b, dev_b, dev_c, transport::device_signing_key(seed_c)});
    if (auto e = co_await write_frame(dialler, intro)) trouble += *e;
    auto accept = co_await read_frame(dialler, false);
    // The cast to void drops the string that += returns, so a coroutine without a result can note
    // the error and leave in one statement.
    if (accept.index() != 0) co_return void(trouble += std::get<1>(accept));
    auto [confirm, outcome] = ini.on_accept(std::get<0>(accept));
    if (auto e = co_await write_frame(dialler, confirm)) trouble += *e;
    // Set only after the Confirm was handed to the socket; the dialler waits for no further frame.
    at_b = outcome;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> rt::Awaitable<void> {
    IntroReplayCache cache;
    auto first = co_await read_frame(accepted, false);
    if (first.index() != 0) co_return void(trouble += std::get<1>(first));
    const auto& intro = std::get<LanWire::Intro>(std::get<0>(first).kind);
    IntroView view{intro.from, {}, {}};
    std::copy(intro.nonce_d.begin(), intro.nonce_d.end(), view.nonce_d.begin());
    std::copy(intro.mac.begin(), intro.mac.end(), view.mac.begin());
    const MacCandidate seats[] = {{"space", account, dev_c, account_key}};
    // The result is the position of the matching seat, here 0 because only one is offered.
    EXPECT_EQ(check_intro_mac(seats, view), 0u);
    // The view must come from an Intro, and `cache` has to outlive this call, which records the
    // Intro in it. The clock value 0 is as good as another, since only one Intro is seen.
    auto [acc, accept] = Acceptor::on_intro(SeatKeys{account, dev_c, account_key, seed_c}, view,
                                            IntroPeer{transport::device_signing_key(seed_b), false}, cache, 0);
    if (auto e = co_await write_frame(accepted, accept)) trouble += *e;
    auto confirm = co_await read_frame(accepted, false);
    if (confirm.index() != 0) co_return void(trouble += std::get<1>(confirm));
    at_c = acc.on_confirm(std::get<0>(confirm));
  }, asio::detached);
  io.run();
  EXPECT_EQ(trouble, "");
  // The detached handler drops an exception thrown in a coroutine, so a throw from on_confirm
  // would show up here as a missing outcome and not in `trouble`.
  ASSERT_TRUE(at_b && at_c);
  EXPECT_EQ(at_b->peer, dev_c);
  EXPECT_EQ(at_c->peer, dev_b);
  EXPECT_EQ(at_b->link_id, at_c->link_id);
}

}  // namespace
}  // namespace qv::sync::lan
