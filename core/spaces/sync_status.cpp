/*
 * Carries requests from commands to a space's sync task over an Asio concurrent channel. Senders
 * and the receiver share one RequestChannel, which counts the senders and is closed when the last
 * of them or the receiver is destroyed. Sending and receiving read its closed flag to turn a
 * channel error into a plain "closed" result, and pass other errors on. The vetoed status record
 * is built here too.
 */
#include "spaces/sync_status.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

namespace qv::sync {

namespace asio = boost::asio;

SyncStatus vetoed_status(std::string veto, bool configured) {
  SyncStatus status;
  status.configured = configured;
  status.state = "off";
  status.error = std::move(veto);
  return status;
}

namespace detail {

// Asio's channel knows neither its senders nor its receiver; these counts close it when either side
// is gone. closed is set before the channel is closed, so a failed send can tell "the receiver is
// gone" from its caller's own cancellation.
struct RequestChannel {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, SessionRequest)>;
  RequestChannel(const rt::Executor& executor, std::size_t capacity) : channel(executor, capacity) {}

  Channel channel;
  std::mutex mutex;
  std::size_t senders = 0;          // guarded by mutex
  std::atomic<bool> closed{false};  // a side is gone; the channel takes no more requests

  void close_for_receiver_gone() {
    closed = true;
    channel.cancel();  // senders waiting for room end
    channel.close();
  }
  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    // Counting under the mutex means that when two last senders go at the same time, exactly one
    // of them sees zero and closes the channel.
    if (--senders == 0) {
      closed = true;
      channel.close();  // a waiting receive ends
    }
  }
};

}  // namespace detail

SessionRequestSender::SessionRequestSender(std::shared_ptr<detail::RequestChannel> channel)
    : channel_(std::move(channel)) {
  channel_->add_sender();
}
SessionRequestSender::SessionRequestSender(const SessionRequestSender& other) : channel_(other.channel_) {
  channel_->add_sender();
}
// The default move empties the source pointer and leaves the count alone: one sender before, one
// after. The destructor skips the emptied source.
SessionRequestSender::SessionRequestSender(SessionRequestSender&& other) noexcept = default;
// The parameter is already a counted sender of its own. After the swap it holds the old channel,
// and its destructor drops that sender, which also makes self-assignment harmless.
SessionRequestSender& SessionRequestSender::operator=(SessionRequestSender other) noexcept {
  std::swap(channel_, other.channel_);
  return *this;
}
SessionRequestSender::~SessionRequestSender() {
  if (channel_) channel_->drop_sender();
}

rt::Awaitable<bool> SessionRequestSender::send(SessionRequest request) const {
  // A local reference keeps the channel alive while the coroutine waits, even if this sender is
  // destroyed meanwhile.
  auto channel = channel_;
  if (channel->closed) co_return false;
  try {
    co_await channel->channel.async_send(boost::system::error_code{}, std::move(request), asio::use_awaitable);
    co_return true;
  } catch (const boost::system::system_error&) {
    if (channel->closed) co_return false;
    throw;  // the caller's own cancellation
  }
}

TrySend SessionRequestSender::try_send(SessionRequest request) const {
  if (channel_->closed) return TrySend::Closed;
  if (channel_->channel.try_send(boost::system::error_code{}, std::move(request))) return TrySend::Sent;
  // The receiver may have gone since the first check, so the flag is read again to tell a closed
  // channel from a full one.
  return channel_->closed ? TrySend::Closed : TrySend::Full;
}

bool SessionRequestSender::is_closed() const { return channel_->closed; }

SessionRequestReceiver::SessionRequestReceiver(std::shared_ptr<detail::RequestChannel> channel)
    : channel_(std::move(channel)) {}
SessionRequestReceiver::SessionRequestReceiver(SessionRequestReceiver&& other) noexcept = default;
SessionRequestReceiver& SessionRequestReceiver::operator=(SessionRequestReceiver other) noexcept {
  std::swap(channel_, other.channel_);
  return *this;
}
SessionRequestReceiver::~SessionRequestReceiver() {
  if (channel_) channel_->close_for_receiver_gone();
}

// The buffer is tried before the closed flag, so a request that is still queued is handed out even
// after the last sender has gone. Only then does a closed channel end the wait with nothing.
rt::Awaitable<std::optional<SessionRequest>> SessionRequestReceiver::recv() {
  if (auto queued = try_recv()) co_return queued;
  if (channel_->closed) co_return std::nullopt;
  try {
    co_return co_await channel_->channel.async_receive(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    if (channel_->closed) co_return std::nullopt;
    throw;
  }
}

std::optional<SessionRequest> SessionRequestReceiver::try_recv() {
  std::optional<SessionRequest> out;
  // The handler runs only when the channel has something to give, so an empty buffer leaves the
  // result absent without waiting.
  channel_->channel.try_receive([&](boost::system::error_code ec, SessionRequest request) {
    if (!ec) out.emplace(std::move(request));
  });
  return out;
}

std::pair<SessionRequestSender, SessionRequestReceiver> session_request_channel(const rt::Executor& executor,
                                                                                std::size_t capacity) {
  auto channel = std::make_shared<detail::RequestChannel>(executor, capacity);
  return {SessionRequestSender(channel), SessionRequestReceiver(channel)};
}

}  // namespace qv::sync
