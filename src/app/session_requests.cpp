#include "app/session_requests.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/rt/oneshot.h"
#include "base/rt/race.h"
#include "base/rt/task.h"

namespace qv::app {

namespace asio = boost::asio;
using sync::DoneAnswer;
using sync::PairCodeAnswer;
using sync::RequestFailed;
using sync::SessionRequest;

namespace {

// What the reply taker saw: nothing yet, the sender dropped unanswered, or an answer.
template <class Answer>
struct ReplyBox {
  std::mutex mutex;
  bool ended = false;            // guarded by mutex
  std::optional<Answer> answer;  // guarded by mutex
};

// Owns the command's end of the reply for as long as the command waits: aborting this task is how
// the command lets go of it at the deadline.
template <class Answer>
rt::Awaitable<void> take_reply(rt::OneShotReceiver<Answer> reply, std::shared_ptr<ReplyBox<Answer>> box) {
  std::optional<Answer> answer = co_await reply.recv();
  std::lock_guard lock(box->mutex);
  box->ended = true;
  box->answer = std::move(answer);
}

// Sends the request that `build` makes around a fresh reply sender, then waits for the reply or
// the deadline. The box is read after the taker has ended, so an answer that arrived by then wins
// over the deadline.
template <class Answer, class Build>
rt::Awaitable<Answer> ask(const sync::SessionRequestSender& requests, Build build, ReplyTexts texts,
                          std::chrono::milliseconds limit) {
  auto channel = rt::oneshot<Answer>();
  if (!co_await requests.send(build(std::move(channel.first)))) throw Error(std::string(kSyncTaskGone));

  auto ex = co_await asio::this_coro::executor;
  auto box = std::make_shared<ReplyBox<Answer>>();
  rt::TaskHandle taker = rt::spawn(ex, take_reply(std::move(channel.second), box));
  asio::steady_timer deadline(ex, limit);
  co_await rt::race(taker.join(), deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  taker.abort();
  co_await taker.join();

  std::lock_guard lock(box->mutex);
  if (!box->ended) throw Error(std::string(texts.timeout));
  if (!box->answer) throw Error(std::string(texts.dropped));
  co_return std::move(*box->answer);
}

void throw_if_refused(const DoneAnswer& answer) {
  if (const auto* failed = std::get_if<RequestFailed>(&answer)) throw Error(failed->text);
}

}  // namespace

rt::Awaitable<std::string> ask_pairing_code(const sync::SessionRequestSender& requests, ReplyTexts texts,
                                            std::chrono::milliseconds limit) {
  PairCodeAnswer answer = co_await ask<PairCodeAnswer>(
      requests, [](auto reply) { return SessionRequest{SessionRequest::PairStart{std::move(reply)}}; }, texts, limit);
  if (const auto* failed = std::get_if<RequestFailed>(&answer)) throw Error(failed->text);
  co_return std::get<std::string>(std::move(answer));
}

rt::Awaitable<void> ask_device_admin(const sync::SessionRequestSender& requests, std::string target,
                                     sync::DeviceAction action, ReplyTexts texts, std::chrono::milliseconds limit) {
  auto build = [&](auto reply) {
    return SessionRequest{SessionRequest::AdminDevice{std::move(target), std::move(reply), action}};
  };
  throw_if_refused(co_await ask<DoneAnswer>(requests, build, texts, limit));
}

rt::Awaitable<void> ask_roster_refresh(const sync::SessionRequestSender& requests, ReplyTexts texts,
                                       std::chrono::milliseconds limit) {
  auto build = [](auto reply) { return SessionRequest{SessionRequest::RosterRefresh{std::move(reply)}}; };
  throw_if_refused(co_await ask<DoneAnswer>(requests, build, texts, limit));
}

rt::Awaitable<bool> tell_server_changed(const sync::SessionRequestSender& requests) {
  co_return co_await requests.send(SessionRequest{SessionRequest::ServerChanged{}});
}

}  // namespace qv::app
