/*
 * Puts exact bytes through the length-prefixed frame reader and writer on a loopback TCP
 * connection. Read tests write raw bytes at `far`, run the reader coroutine on `near` until it
 * ends, then compare the outcome and what stays unread. Write tests reverse this: the coroutine
 * writes at `near`, and either `far` shows what went out or the error text is checked.
 */
#include "sync/lan/frame_io.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "util/cbor_bytes.h"

namespace qv::sync::lan_net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::hx;

// A real loopback connection: `far` is the raw end the test writes chosen bytes to.
struct Link {
  asio::io_context io;
  Socket near{io.get_executor()};
  tcp::socket far{io};
  Link() {
    // Port 0 lets the kernel pick a free port. The connect completes against the listen backlog,
    // so one thread can connect first and accept afterwards.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    far.connect(acceptor.local_endpoint());
    acceptor.accept(near);
  }
  // The outcome of one read_frame: "ok:<variant index>" or the error text.
  std::string read(bool established) {
    std::string out;
    asio::co_spawn(io, [&]() -> rt::Awaitable<void> {
      auto r = co_await read_frame(near, established);
      out = r.index() == 0 ? "ok:" + std::to_string(std::get<0>(r).kind.index()) : std::get<1>(r);
    }, asio::detached);
    io.run();
    // A context that ran out of work counts as stopped; without the restart, a later run would
    // return at once and leave `out` empty.
    io.restart();
    return out;
  }
  size_t unread() { return near.available(); }
};

// Big-endian, high byte first: prefix(4097) gives 00 00 10 01.
std::vector<uint8_t> prefix(uint32_t n) {
  return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

TEST(LanFrameRead, FarEndBytes) {
  const auto ping = hx("A1 64 50 69 6E 67 A0");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool established;
    bool close;
    std::string want;
    // Tells where a refusal happened: 4097 is refused on the prefix and leaves its 3 body bytes,
    // while 4096 is read whole, leaves 0 and fails only in decoding.
    size_t left;  // bytes still unread afterwards
  } cases[] = {
      {"ping", test::cat(prefix(7), ping), false, false, "ok:4", 0},
      {"zero", test::cat(prefix(0), hx("A1 A1")), true, false, "局域网帧无法解码", 2},
      {"4097 in handshake", test::cat(prefix(4097), hx("00 00 00")), false, false, "局域网帧超上限(4097 字节)", 3},
      {"4096 in handshake", test::cat(prefix(4096), std::vector<uint8_t>(4096, 0)), false, false, "局域网帧无法解码", 0},
      {"1 MiB + 1", test::cat(prefix(1048577), hx("00 00")), true, false, "局域网帧超上限(1048577 字节)", 2},
      {"all ones", test::cat(prefix(0xFFFFFFFF), hx("00")), true, false, "局域网帧超上限(4294967295 字节)", 1},
      {"trailing byte", test::cat(prefix(8), ping, hx("00")), false, false, "局域网帧无法解码", 0},
      {"unknown variant", test::cat(prefix(7), hx("A1 64 50 61 6E 67 A0")), false, false, "局域网帧无法解码", 0},
      {"bare integer", test::cat(prefix(1), hx("01")), false, false, "局域网帧无法解码", 0},
      {"end in prefix", hx("00 00"), false, true, "读长度前缀:End of file", 0},
      {"end in body", test::cat(prefix(7), hx("A1 64 50")), false, true, "读帧体:End of file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    asio::write(link.far, asio::buffer(c.bytes));
    // The half-close ends the pending read with End of file; otherwise the reader would wait for
    // the missing bytes and the run would not return.
    if (c.close) link.far.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(link.read(c.established), c.want);
    EXPECT_EQ(link.unread(), c.left);
  }
}

TEST(LanFrameRead, LargestBodyAfterTheHandshake) {
  Link link;
  // A Ping padded inside a byte string would not decode as LanWire; junk of the full bound shows the
  // bound itself is accepted and the body read whole.
  std::vector<uint8_t> bytes = test::cat(prefix(1048576), std::vector<uint8_t>(1048576, 0xFF));
  // A blocking write of 1 MiB can fill the socket buffers and stall before the reader starts, so
  // it needs its own thread.
  std::thread writer([&] { asio::write(link.far, asio::buffer(bytes)); });
  EXPECT_EQ(link.read(true), "局域网帧无法解码");
  writer.join();
  EXPECT_EQ(link.unread(), 0u);
}

TEST(LanFrameWrite, WritesWholeFramesAndRefusesOversizedBodies) {
  Link link;
  std::optional<std::string> big, ping;
  LanWire huge{LanWire::Frame{"a", "b", lan::Bytes(1048577, 1)}};
  asio::co_spawn(link.io, [&]() -> rt::Awaitable<void> {
    big = co_await write_frame(link.near, huge);
    ping = co_await write_frame(link.near, LanWire{LanWire::Ping{}});
    // Lets the read below stop at End of file after 11 bytes instead of waiting to fill all 64.
    link.near.shutdown(tcp::socket::shutdown_send);
  }, asio::detached);
  link.io.run();
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->starts_with("局域网帧超上限(")) << *big;
  EXPECT_FALSE(ping);
  std::vector<uint8_t> got(64);
  boost::system::error_code ec;
  got.resize(asio::read(link.far, asio::buffer(got), ec));
  EXPECT_EQ(test::hex_of(got), "00 00 00 07 A1 64 50 69 6E 67 A0");  // only the Ping arrived
}

TEST(LanFrameWrite, WriteToAClosedPeerIsAnError) {
  Link link;
  link.far.close();
  std::optional<std::string> err;
  std::vector<uint8_t> frame(256 * 1024, 0);
  asio::co_spawn(link.io, [&]() -> rt::Awaitable<void> {
    // The first writes to a closed peer can still succeed into the kernel's buffer, so the loop
    // repeats, up to 16 MiB, until the error surfaces.
    for (int i = 0; i < 64 && !err; ++i) err = co_await write_frame_bytes(link.near, frame);
  }, asio::detached);
  link.io.run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("写帧:")) << *err;
}

}  // namespace
}  // namespace qv::sync::lan_net
