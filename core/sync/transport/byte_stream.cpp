/*
 * Forwards each operation to whichever of two streams the constructor filled, plain TCP or TLS
 * over TCP. The choice is made once and tested again at every call, with the caller's type-erased
 * handler moved into the chosen stream's operation.
 */
#include "sync/transport/byte_stream.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <optional>

#include "base/error.h"

namespace qv::sync::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;

// Exactly one of the two is present.
struct ByteStream::Layers {
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::stream<beast::tcp_stream>> tls;

  // For TLS this is the layer beneath the encryption, so bytes sent on it directly would bypass
  // the TLS session.
  beast::tcp_stream& tcp() { return plain ? *plain : tls->next_layer(); }
};

ByteStream::ByteStream(beast::tcp_stream tcp) : layers_(std::make_unique<Layers>()) {
  layers_->plain.emplace(std::move(tcp));
}

ByteStream::ByteStream(beast::tcp_stream tcp, ssl::context& tls) : layers_(std::make_unique<Layers>()) {
  layers_->tls.emplace(std::move(tcp), tls);
}

// Defaulted here, where Layers is complete, as unique_ptr needs for deletion. A move passes only
// the pointer: the streams keep their address, and the source is left with null layers_, which the
// other members dereference unchecked.
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream::executor_type ByteStream::get_executor() noexcept { return layers_->tcp().get_executor(); }

beast::tcp_stream& ByteStream::tcp() { return layers_->tcp(); }

bool ByteStream::is_tls() const { return layers_->tls.has_value(); }

SSL* ByteStream::tls_handle() { return layers_->tls ? layers_->tls->native_handle() : nullptr; }

void ByteStream::read_some(asio::mutable_buffer into, IoHandler handler) {
  if (layers_->plain) layers_->plain->async_read_some(into, std::move(handler));
  else layers_->tls->async_read_some(into, std::move(handler));
}

void ByteStream::write_some(const Pieces& pieces, IoHandler handler) {
  // Pieces serves as a buffer sequence through begin and end. Only the descriptors are copied, so
  // the bytes must stay valid until the handler runs.
  if (layers_->plain) layers_->plain->async_write_some(pieces, std::move(handler));
  else layers_->tls->async_write_some(pieces, std::move(handler));
}

void ByteStream::tls_handshake(ssl::stream_base::handshake_type type, DoneHandler handler) {
  if (!layers_->tls) panic("TLS 握手只在 TLS 流上做(必是 bug)");
  layers_->tls->async_handshake(type, std::move(handler));
}

void ByteStream::teardown(beast::role_type role, DoneHandler handler) {
  if (layers_->plain) beast::async_teardown(role, *layers_->plain, std::move(handler));
  else beast::async_teardown(role, *layers_->tls, std::move(handler));
}

void ByteStream::teardown_now(beast::role_type role, ErrorCode& ec) {
  if (layers_->plain) beast::teardown(role, *layers_->plain, ec);
  else beast::teardown(role, *layers_->tls, ec);
}

// Closes the TCP socket at once, without the TLS shutdown that teardown performs.
void ByteStream::close() { beast::close_socket(tcp()); }

}  // namespace qv::sync::transport
