// The bytes under a WebSocket: plain TCP, or TLS over TCP, behind one type. Beast's WebSocket code
// is a template over its lower stream, and its operations are templates over their handlers; with
// both kinds of stream each connection type held two copies of it, and the TLS layer's operations
// were compiled again for every WebSocket operation that reads or writes. Over a ByteStream the
// WebSocket code is compiled once, and each TCP and TLS operation once (byte_stream.cpp), with its
// handler type-erased: one allocation per read or write, which a network operation does not feel.
//
// A handler's executor and cancellation slot pass through the erasure (ErasedHandler below).
// Includes Beast and Asio's TLS: only for the .cpp files that run a WebSocket.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace qv::sync::transport {

// A completion handler behind one type, with its executor and cancellation slot. (Boost 1.81's
// any_completion_handler would serve, but its executor cannot be posted to, which Beast's teardown
// does.) Called at most once.
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler&& handler, const executor_type& fallback)
      : executor_(boost::asio::get_associated_executor(handler, fallback)),
        slot_(boost::asio::get_associated_cancellation_slot(handler)),
        held_(std::make_unique<Held<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(Args... args) {
    std::unique_ptr<Base> held = std::move(held_);
    held->call(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Args... args) = 0;
  };
  template <class Handler>
  struct Held final : Base {
    explicit Held(Handler h) : handler(std::move(h)) {}
    void call(Args... args) override { std::move(handler)(std::move(args)...); }
    Handler handler;
  };

  executor_type executor_;
  cancellation_slot_type slot_;
  std::unique_ptr<Base> held_;
};

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ErrorCode = boost::system::error_code;
  using IoHandler = ErasedHandler<ErrorCode, size_t>;
  using DoneHandler = ErasedHandler<ErrorCode>;

  // At most this many buffers go into one write; the rest wait for the next (a write may be short).
  static constexpr size_t kMaxPieces = 16;
  struct Pieces {
    std::array<boost::asio::const_buffer, kMaxPieces> items;
    size_t count = 0;
    const boost::asio::const_buffer* begin() const { return items.data(); }
    const boost::asio::const_buffer* end() const { return items.data() + count; }
  };

  // Plain TCP.
  explicit ByteStream(boost::beast::tcp_stream tcp);
  // TLS over TCP. REQUIRES: the context outlives the stream.
  ByteStream(boost::beast::tcp_stream tcp, boost::asio::ssl::context& tls);
  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  executor_type get_executor() noexcept;
  // The TCP layer, for connecting, socket options and closing.
  boost::beast::tcp_stream& tcp();
  bool is_tls() const;
  // The TLS session, for the peer name checks before the handshake; null over plain TCP.
  SSL* tls_handle();

  // The TLS handshake. REQUIRES: is_tls().
  template <class Token>
  auto async_tls_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode)>(
        [this, type](auto handler) { tls_handshake(type, DoneHandler(std::move(handler), get_executor())); }, token);
  }

  // Reads into the first non-empty buffer (a read may be short).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) {
          read_some(into, IoHandler(std::move(handler), get_executor()));
        },
        token, first_piece(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, const Pieces& pieces) {
          write_some(pieces, IoHandler(std::move(handler), get_executor()));
        }, token,
        pieces_of(buffers));
  }

  // What Beast's WebSocket calls on a stream of its own kind: closing the socket at a timeout, and
  // the teardown after a close message (TLS's close_notify first, then TCP's).
  friend void beast_close_socket(ByteStream& stream) { stream.close(); }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
    stream.teardown(role, DoneHandler(std::forward<Handler>(handler), stream.get_executor()));
  }
  friend void teardown(boost::beast::role_type role, ByteStream& stream, ErrorCode& ec) {
    stream.teardown_now(role, ec);
  }

 private:
  struct Layers;

  template <class MutableBuffers>
  static boost::asio::mutable_buffer first_piece(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer piece(*it);
      if (piece.size() > 0) return piece;
    }
    return {};
  }
  template <class ConstBuffers>
  static Pieces pieces_of(const ConstBuffers& buffers) {
    Pieces out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && out.count < kMaxPieces; ++it) {
      boost::asio::const_buffer piece(*it);
      if (piece.size() > 0) out.items[out.count++] = piece;
    }
    return out;
  }

  void read_some(boost::asio::mutable_buffer into, IoHandler handler);
  void write_some(const Pieces& pieces, IoHandler handler);
  void tls_handshake(boost::asio::ssl::stream_base::handshake_type type, DoneHandler handler);
  void teardown(boost::beast::role_type role, DoneHandler handler);
  void teardown_now(boost::beast::role_type role, ErrorCode& ec);
  void close();

  std::unique_ptr<Layers> layers_;
};

}  // namespace qv::sync::transport
