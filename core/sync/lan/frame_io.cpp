/*
 * Moves length-prefixed LanWire frames over one TCP socket, in coroutines that hand socket and
 * codec failures back as text. Writing encodes the whole frame first and then sends it. Reading is
 * layered: the deadline wraps read_frame, which decodes what read_frame_body has taken off the
 * stream once the prefix passed its check.
 */
#include "sync/lan/frame_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>

#include "base/rt/race.h"

namespace qv::sync::lan_net {

namespace asio = boost::asio;

namespace {

// With as_tuple an operation yields its error code as a value instead of throwing, so the reads
// and writes below can turn it into text.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});

}  // namespace

rt::Awaitable<std::optional<std::string>> write_frame_bytes(Socket& stream, std::span<const uint8_t> frame) {
  // asio::async_write continues after partial writes; a write that takes nothing ends with an error.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame.data(), frame.size()), kTuple);
  if (ec) co_return fmt::format("写帧:{}", ec.message());
  co_return std::nullopt;
}

rt::Awaitable<std::optional<std::string>> write_frame(Socket& stream, const LanWire& wire) {
  lan::Bytes frame;
  try {
    // Encoding ends before the first byte is sent, so a refused message leaves the stream between
    // two frames.
    frame = lan::encode_wire(wire);
  } catch (const lan::LanError& e) {
    co_return e.text();
  }
  co_return co_await write_frame_bytes(stream, frame);
}

rt::Awaitable<std::variant<lan::Bytes, std::string>> read_frame_body(Socket& stream, bool established) {
  std::array<uint8_t, lan::kLengthPrefixBytes> prefix{};
  {
    // Completes only with all 4 bytes or an error; a peer that closes between frames therefore
    // also ends here, as text.
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), kTuple);
    if (ec) co_return fmt::format("读长度前缀:{}", ec.message());
  }
  const uint32_t length = lan::frame_length(prefix);
  try {
    lan::check_frame_length(length, established);  // zero, then the bound, before any allocation
  } catch (const lan::LanError& e) {
    co_return e.text();
  }
  lan::Bytes body(length);
  {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(body), kTuple);
    if (ec) co_return fmt::format("读帧体:{}", ec.message());
  }
  co_return body;
}

rt::Awaitable<std::variant<LanWire, std::string>> read_frame(Socket& stream, bool established) {
  auto body = co_await read_frame_body(stream, established);
  if (auto* text = std::get_if<std::string>(&body)) co_return std::move(*text);
  try {
    co_return lan::decode_wire(std::get<lan::Bytes>(body), established);
  } catch (const lan::LanError& e) {
    co_return e.text();
  }
}

rt::Awaitable<std::variant<LanWire, std::string>> read_frame_within(Socket& stream, bool established,
                                                                    std::chrono::milliseconds within) {
  asio::steady_timer timer(stream.get_executor(), within);
  // The index follows the argument order: 0 is the read, 1 the timer. One deadline covers prefix
  // and body together, so a peer that sends byte by byte gains no time.
  auto won =
      co_await rt::race(read_frame(stream, established), timer.async_wait(asio::use_awaitable_t<rt::Executor>{}));
  if (won.index() == 1) co_return std::string("读帧超时");
  co_return std::move(std::get<0>(won));
}

}  // namespace qv::sync::lan_net
