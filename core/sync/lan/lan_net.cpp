/*
 * Runs the LAN listener and dialler on Boost.Asio coroutines around one mutex-guarded State. The
 * first seat opened binds the port and starts the accept loop; each accepted socket gets an
 * InboundPermit and a task that reads an Intro, finds the seat whose account key fits its MAC,
 * answers with an Accept, checks the Confirm and passes the socket to that seat's link-up channel.
 * Seat and roster changes collect task handles under the mutex and abort them after it is
 * released. Checks made before a wait are repeated after it, because a seat, identity or roster
 * may change meanwhile. Dial tasks play the initiator's half and touch no seat.
 */
#include "sync/lan/lan_net.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/rt/race.h"
#include "spaces/spaces.h"
#include "sync/lan/frame_io.h"
#include "sync/transport/lan_records.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::lan_net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// With kTuple a failed operation yields its error code as a value, so accept and connect errors
// can be handled in line; with kAwait the error is thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<rt::Executor>{});
constexpr auto kAwait = asio::use_awaitable_t<rt::Executor>{};

void abort_all(const std::vector<rt::TaskHandle>& tasks) {
  for (const rt::TaskHandle& task : tasks) task.abort();
}

// Decides whether a repeated request keeps its seat. The space is not compared because the caller
// has already looked the seat up by it, and the handles are left out because they may be renewed
// without replacing the seat.
bool same_identity(const LanSeatRequest& a, const LanSeatRequest& b) {
  return a.runtime_gen == b.runtime_gen && a.account_id == b.account_id && a.device_id == b.device_id &&
         a.account_key == b.account_key && a.device_key == b.device_key;
}

// Checks the account, device and both keys copied earlier against the space's database. Callers
// repeat it after network waits, since an answer from before a wait says nothing about the
// identity afterwards.
bool identity_holds(const LanSeatContext& c) {
  return transport::identity_unchanged_locked(*c.db, c.account_id, c.device_id, c.account_key, c.device_key);
}

bool identity_holds(const DialJob& job) {
  return transport::identity_unchanged_locked(*job.db, job.account_id, job.device_id, job.account_key, job.device_key);
}

// Matching an Intro proves only the account key, so a flood of made-up sender ids must not grow
// the tally: past this many devices the rest are counted under "*".
constexpr size_t kTalliedPeers = 64;

// Returns a reference into the map, so the caller must hold the admission mutex while using it.
// With 64 devices present, a 65th id lands in the shared slot while a device already listed keeps
// its own.
template <class V>
V& tally_slot(std::map<std::string, V>& by_device, const std::string& device) {
  if (by_device.size() >= kTalliedPeers && !by_device.contains(device)) return by_device["*"];
  return by_device[device];
}

// An absent gate refuses nobody, while a present but empty set refuses every device.
bool refused_by(const std::optional<std::set<std::string>>& gate, const std::string& device) {
  return gate && !gate->contains(device);
}

// The Intro fields the acceptor reads, or none for anything but a well-formed version-1 Intro.
std::optional<lan::IntroView> intro_view(const lan::LanWire& wire) {
  const auto* intro = std::get_if<lan::LanWire::Intro>(&wire.kind);
  // The length checks must come before the copies below: those write into the view's own arrays
  // and take their length from the received field alone.
  if (!intro || intro->ver != lan::kLanProtocolVersion || !spaces::is_canonical_ulid(intro->from) ||
      intro->nonce_d.size() != 32 || intro->mac.size() != 32)
    return std::nullopt;
  lan::IntroView view;
  view.from = intro->from;
  std::copy(intro->nonce_d.begin(), intro->nonce_d.end(), view.nonce_d.begin());
  std::copy(intro->mac.begin(), intro->mac.end(), view.mac.begin());
  return view;
}

}  // namespace

// --- interfaces ---

InterfaceSource system_interfaces() {
  return []() -> std::variant<std::vector<IfaceAddr>, std::string> {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::string(std::strerror(errno));
    std::vector<IfaceAddr> out;
    for (ifaddrs* at = list; at; at = at->ifa_next) {
      // getifaddrs lists interfaces that have no address with a null ifa_addr, so this test must
      // come before the family is read.
      if (!at->ifa_addr) continue;
      IfaceAddr entry;
      if (at->ifa_addr->sa_family == AF_INET) {
        entry.ipv4 = true;
        const auto* addr = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
        std::memcpy(entry.addr.data(), &addr->sin_addr, 4);
        if (at->ifa_netmask) {
          uint32_t mask = 0;
          std::memcpy(&mask, &reinterpret_cast<const sockaddr_in*>(at->ifa_netmask)->sin_addr, 4);
          entry.prefix_len = static_cast<unsigned>(std::popcount(mask));
        }
      } else if (at->ifa_addr->sa_family != AF_INET6) {
        continue;
      }
      // IPv6 entries are passed on too, but with ipv4 false and a zero address; listen_addrs
      // filters them out.
      out.push_back(entry);
    }
    ::freeifaddrs(list);
    return out;
  };
}

std::variant<std::vector<lan::IfaceNet>, std::string> listen_addrs(const InterfaceSource& source) {
  auto listed = source();
  if (auto* error = std::get_if<std::string>(&listed)) return fmt::format("枚举本机网络接口失败:{}", *error);
  std::vector<lan::IfaceNet> out;
  for (const IfaceAddr& a : std::get<std::vector<IfaceAddr>>(listed)) {
    // The prefix test also protects the narrowing to uint8_t below; without it a value such as 280
    // would turn into 24.
    if (!a.ipv4 || a.addr[0] == 127 || a.addr == lan::Ipv4{} || a.prefix_len > 32) continue;
    out.push_back(lan::IfaceNet{a.addr, static_cast<uint8_t>(a.prefix_len)});
  }
  auto key = [](const lan::IfaceNet& n) { return std::pair(n.addr, n.prefix_len); };
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  out.erase(std::unique(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
            out.end());
  return out;
}

// --- permit ---

InboundPermit::InboundPermit(InboundPermit&& other) noexcept
    : lan_(std::move(other.lan_)), id_(other.id_), ip_(std::move(other.ip_)), failed_(other.failed_) {}

// A moved-from permit has an empty lan_, so of all the objects a permit passes through on its way
// into the task, just the last one releases the slot. The release takes the admission mutex.
InboundPermit::~InboundPermit() {
  if (lan_) lan_->release_inbound(*this);
}

// Races the handshake against the overall limit, so a peer that stays just inside each read
// deadline still cannot hold its slot for long. Index 1 means the timer won. LocalGiveUp leaves
// the permit unmarked, which lets release_inbound return the token.
rt::Awaitable<void> run_inbound(tcp::socket stream, InboundPermit permit) {
  std::shared_ptr<LanNet> lan = permit.lan();
  asio::steady_timer limit(co_await asio::this_coro::executor, lan->timings().inbound_total);
  auto won = co_await rt::race(lan->serve_inbound(std::move(stream), permit.id()), limit.async_wait(kAwait));
  if (won.index() == 1 || std::get<0>(won) == InboundOutcome::PeerFailed) permit.mark_failed();
}

namespace {

// Holds only a weak reference to the LanNet; ends once it is gone (or when its task is aborted).
rt::Awaitable<void> accept_loop(tcp::acceptor acceptor, std::weak_ptr<LanNet> me, LanTimings timings) {
  const rt::Executor executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, stream] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Pausing before the retry keeps a lasting error, such as running out of file descriptors,
      // from turning this loop into a busy spin.
      asio::steady_timer pause(executor, timings.accept_pause);
      co_await pause.async_wait(kAwait);
      continue;
    }
    // The strong reference is taken after a connection arrives and dropped at the end of the pass,
    // so waiting in async_accept does not keep the LanNet alive.
    std::shared_ptr<LanNet> lan = me.lock();
    if (!lan) co_return;  // the stream and the listener close here
    boost::system::error_code peer_ec;
    Endpoint peer = stream.remote_endpoint(peer_ec);
    // A peer that has already gone has no remote address to count against; it is dropped here
    // before it costs a token.
    if (peer_ec) continue;
    std::optional<InboundPermit> permit = lan->admit_inbound(peer.address().to_string());
    if (!permit) continue;  // refused: the stream closes, nothing was read
    // The id must be read before the permit is moved into the task, since attach_inbound_task
    // needs it afterwards.
    const uint64_t id = permit->id();
    rt::TaskHandle task = rt::spawn(executor, run_inbound(std::move(stream), std::move(*permit)));
    lan->attach_inbound_task(id, std::move(task));
  }
}

}  // namespace

// --- LanNet ---

std::shared_ptr<LanNet> LanNet::create(rt::Executor executor, LanNetConfig config) {
  // make_shared cannot reach the private constructor. Shared ownership is required, because
  // admit_inbound calls shared_from_this and the accept loop is given weak_from_this.
  return std::shared_ptr<LanNet>(new LanNet(std::move(executor), std::move(config)));
}

LanNet::LanNet(rt::Executor executor, LanNetConfig config)
    : executor_(std::move(executor)), config_(std::move(config)), origin_(std::chrono::steady_clock::now()) {
  if (!config_.interfaces) config_.interfaces = system_interfaces();
  state_.lock()->refilled_at = now_ms();
}

LanNet::~LanNet() {
  // The accept loop holds only a weak reference; it would otherwise wait for one more connection.
  rt::TaskHandle accept = std::move(state_.lock()->accept_task);
  accept.abort();
}

uint64_t LanNet::now_ms() const {
  if (config_.clock) return config_.clock();
  auto elapsed = std::chrono::steady_clock::now() - origin_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Brings the bucket up to date on demand, so no timer is needed. From 4 tokens, 250 ms add 2.5 and
// give 6.5; from 9 tokens the same wait stops at the cap of 10. Callers hold the mutex.
void LanNet::refill(State& s) {
  const uint64_t now = now_ms();
  // A clock reading earlier than the last refill adds nothing.
  const double elapsed_s = now > s.refilled_at ? static_cast<double>(now - s.refilled_at) / 1000.0 : 0.0;
  s.refilled_at = now;
  s.tokens = std::min(s.tokens + kAdmissionRefillPerSecond * elapsed_s, kAdmissionTokens);
}

// Entries are only marked here; they leave the table when their permits drop, so they still count
// as in flight until then. A connection without a task handle yet is marked as well, and
// attach_inbound_task aborts it on arrival. Connections that have not matched a seat are left
// alone.
std::vector<rt::TaskHandle> LanNet::reap(State& s, const std::string& space) {
  std::vector<rt::TaskHandle> tasks;
  for (auto& [id, entry] : s.inbound) {
    if (!entry.matched || entry.matched->first != space) continue;
    entry.closing = true;
    if (entry.task) tasks.push_back(entry.task);
  }
  return tasks;
}

std::vector<rt::TaskHandle> LanNet::drop_seat(State& s, const std::string& space, uint64_t runtime_gen) {
  auto at = s.seats.find(space);
  // The generation must match exactly, so a late release from an old runtime cannot remove the
  // seat that a newer runtime has since opened for the same space.
  if (at == s.seats.end() || at->second.request.runtime_gen != runtime_gen) return {};
  s.seats.erase(at);
  s.intro_caches.erase(space);
  return reap(s, space);
}

std::optional<std::string> LanNet::bind_listener(State& s) {
  const Endpoint& first = config_.listen_addr;
  tcp::acceptor acceptor(executor_);
  auto try_bind = [&](const Endpoint& at) -> boost::system::error_code {
    boost::system::error_code ec;
    // On the second attempt the acceptor may still be open from the first, and opening an open
    // acceptor is an error.
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    return ec;
  };
  if (boost::system::error_code first_error = try_bind(first)) {
    // Port 0 asks the system for a free port, so a taken port does not stop the LAN side. Peers
    // must then learn the real port, which is why it is read back from local_endpoint below.
    boost::system::error_code second_error = try_bind(Endpoint(first.address(), 0));
    if (second_error) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return fmt::format("局域网监听绑不上({}:{}:{};临时端口:{})", first.address().to_string(), first.port(),
                         first_error.message(), second_error.message());
    }
  }
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) return fmt::format("监听口设非阻塞失败:{}", ec.message());
  Endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fmt::format("读监听端口失败:{}", ec.message());
  // Asio registers the socket with the runtime when it opens it; nothing can fail here any more.
  s.accept_task = rt::spawn(executor_, accept_loop(std::move(acceptor), weak_from_this(), config_.timings));
  // State is changed only after every fallible step has passed. A failed bind therefore leaves
  // listening false, and the next open_runtime_seat tries again.
  s.listening = true;
  s.port = local.port();
  return std::nullopt;
}

std::variant<uint16_t, std::string> LanNet::open_runtime_seat(const LanSeatRequest& request) {
  std::vector<rt::TaskHandle> reaped;
  uint16_t port = 0;
  {
    auto s = state_.lock();
    // Checked before binding, so a revoked runtime cannot start the listener. With a tombstone of
    // 5, generations up to 5 are refused and 6 is let through.
    if (auto at = s->revoked.find(request.space); at != s->revoked.end() && request.runtime_gen <= at->second)
      return std::string(kSeatRevoked);
    if (!s->listening)
      if (std::optional<std::string> failed = bind_listener(*s)) return *failed;
    port = s->port;
    auto at = s->seats.find(request.space);
    // Keeping the seat also keeps seat_gen and the replay cache, so handshakes under way still
    // pass seat_is_current. They go on using the handles copied into their own context.
    if (at != s->seats.end() && same_identity(at->second.request, request)) {
      LanSeatRequest& kept = at->second.request;  // same runtime: fresh handles, same seat
      kept.db = request.db;
      kept.active_view = request.active_view;
      kept.roster_gate = request.roster_gate;
      kept.link_up = request.link_up;
      return port;
    }
    // The new generation makes every context copied from the old seat stale, which stops a
    // handshake that gets past its abort. The replay cache starts empty along with the new seat.
    uint64_t seat_gen = ++s->next_seat_gen;
    reaped = reap(*s, request.space);
    s->intro_caches[request.space] = lan::IntroReplayCache{};
    s->seats.insert_or_assign(request.space, Seat{request, seat_gen});
  }
  abort_all(reaped);
  return port;
}

void LanNet::release_seats(const supervisor::SpaceId& space, uint64_t runtime_gen) {
  std::vector<rt::TaskHandle> reaped;
  {
    auto s = state_.lock();
    reaped = drop_seat(*s, space, runtime_gen);
  }
  abort_all(reaped);
}

void LanNet::close_runtime_seat(const supervisor::SpaceId& space, uint64_t runtime_gen) {
  std::vector<rt::TaskHandle> reaped;
  {
    auto s = state_.lock();
    uint64_t& tomb = s->revoked[space];
    // Taking the maximum keeps the tombstone from moving back: closing generation 3 after
    // generation 5 leaves it at 5. It is set in the same locked section as the drop, so the
    // runtime cannot reopen its seat in between.
    tomb = std::max(tomb, runtime_gen);
    reaped = drop_seat(*s, space, runtime_gen);
  }
  abort_all(reaped);
}

void LanNet::revoke_device(const std::string& space, const std::optional<std::set<std::string>>& old_gate,
                           const std::optional<std::set<std::string>>& new_gate) {
  std::vector<rt::TaskHandle> revoked;
  {
    auto s = state_.lock();
    for (auto& [id, entry] : s->inbound) {
      if (!entry.matched || entry.matched->first != space) continue;
      const std::string& device = entry.matched->second;
      // Only devices that lose admission through this change are aborted. Going from no gate to
      // {A} ends B's connections but not A's; going from {A} to {A, C} ends none.
      if (!refused_by(new_gate, device) || refused_by(old_gate, device)) continue;
      entry.closing = true;
      // closing makes a late task handle get aborted, while revoked keeps the token spent; with
      // closing alone, release_inbound would return it.
      entry.revoked = true;
      if (entry.task) revoked.push_back(entry.task);
    }
  }
  abort_all(revoked);
}

std::variant<std::vector<lan::IfaceNet>, std::string> LanNet::listen_addrs() {
  return lan_net::listen_addrs(config_.interfaces);
}

std::optional<InboundPermit> LanNet::admit_inbound(const std::string& ip) {
  uint64_t id;
  {
    auto s = state_.lock();
    refill(*s);
    // All refusals come before any change to the state, so a refused connection costs neither a
    // token nor a slot. A third connection from an address with two open is refused even when
    // tokens remain.
    if (s->tokens < 1.0 || s->inbound.size() >= kInboundInFlight) return std::nullopt;
    if (auto at = s->per_ip.find(ip); at != s->per_ip.end() && at->second >= kInboundPerAddress) return std::nullopt;
    id = ++s->next_inbound_id;
    s->tokens = std::max(s->tokens - 1.0, 0.0);
    ++s->per_ip[ip];
    s->inbound[id] = Entry{ip, std::nullopt, {}, false, false};
  }
  return InboundPermit(shared_from_this(), id, ip);
}

// The task starts before its handle is stored, so it may already have finished or been marked
// closing by a seat or roster change. The abort waits until the mutex is released.
void LanNet::attach_inbound_task(uint64_t id, rt::TaskHandle task) {
  bool abort_now = false;
  {
    auto s = state_.lock();
    auto at = s->inbound.find(id);
    if (at == s->inbound.end()) return;  // already ended: the handle goes without an abort
    if (at->second.closing)
      abort_now = true;
    else
      at->second.task = task;
  }
  if (abort_now) task.abort();
}

void LanNet::release_inbound(const InboundPermit& permit) {
  auto s = state_.lock();
  bool revoked = false;
  bool reaped = false;
  std::optional<std::pair<std::string, std::string>> matched;
  if (auto at = s->inbound.find(permit.id_); at != s->inbound.end()) {
    revoked = at->second.revoked;
    reaped = at->second.closing;
    matched = std::move(at->second.matched);
    s->inbound.erase(at);
  }
  // Removing addresses at zero keeps this map no larger than the set of connections in flight.
  if (auto at = s->per_ip.find(permit.ip_); at != s->per_ip.end() && --at->second == 0) s->per_ip.erase(at);
  // A connection ended by a seat or roster change has closing set and is not tallied. The device
  // name is the one its Intro claimed, which the MAC alone does not prove.
  if (permit.failed_ && !reaped && matched) ++tally_slot(s->tally.refused_inbound, matched->second);
  // A connection reaped because its seat changed is blameless even if the abort made its last
  // step look like a failure.
  if ((!permit.failed_ || reaped) && !revoked) {
    refill(*s);
    s->tokens = std::min(s->tokens + 1.0, kAdmissionTokens);
  }
}

// Fills keys in step with the candidates, so the returned index picks the space from keys. The
// caller must pass an empty vector, or the index would point at the wrong space.
std::optional<size_t> LanNet::mac_match(const State& s, const lan::IntroView& intro, std::vector<std::string>& keys) {
  std::vector<lan::MacCandidate> candidates;
  for (const auto& [space, seat] : s.seats) {  // a std::map: ascending space key
    candidates.push_back({space, seat.request.account_id, seat.request.device_id, seat.request.account_key});
    keys.push_back(space);
  }
  try {
    return lan::check_intro_mac(candidates, intro);
  } catch (const lan::LanError&) {
    return std::nullopt;  // none, or more than one
  }
}

std::optional<LanSeatContext> LanNet::match_intro_seat(uint64_t id, const lan::IntroView& intro) {
  auto s = state_.lock();
  std::vector<std::string> keys;
  std::optional<size_t> hit = mac_match(*s, intro, keys);
  if (!hit) return std::nullopt;
  const Seat& seat = s->seats.at(keys[*hit]);
  const LanSeatRequest& r = seat.request;
  LanSeatContext context{r.space,       r.account_id,  r.device_id, r.db,      r.account_key,
                         r.device_key,  r.active_view, r.roster_gate, r.link_up, seat.seat_gen};
  // Recorded in the same locked section as the match. From here on reap and revoke_device can find
  // the connection; a gap between the two steps would let a seat change miss it.
  if (auto at = s->inbound.find(id); at != s->inbound.end()) at->second.matched = std::pair(r.space, intro.from);
  return context;
}

IntroAdmission LanNet::admit_intro(const LanSeatContext& context, const lan::IntroView& intro,
                                   const lan::IntroPeer& peer) {
  auto s = state_.lock();
  const uint64_t now = now_ms();
  auto seat = s->seats.find(context.space);
  // The mutex was free while the database, active view and roster gate were consulted, so the seat
  // found earlier may have been replaced; its generation shows that.
  if (seat == s->seats.end() || seat->second.seat_gen != context.seat_gen) return IntroNone{};
  std::vector<std::string> keys;
  std::optional<size_t> hit = mac_match(*s, intro, keys);
  // The match is repeated because other seats may have opened or closed since. If the Intro now
  // fits several seats or a different one, the connection is given up as a local matter and not
  // blamed on the peer.
  if (!hit || keys[*hit] != context.space) return IntroNone{};
  auto cache = s->intro_caches.find(context.space);
  if (cache == s->intro_caches.end()) return IntroNone{};
  const LanSeatRequest& r = seat->second.request;
  lan::SeatKeys keys_of_seat{r.account_id, r.device_id, r.account_key, r.device_key};
  try {
    // Runs under the mutex because the replay cache belongs to the shared state, and two
    // connections carrying the same Intro must not use it at once.
    auto [acceptor, accept] = lan::Acceptor::on_intro(keys_of_seat, intro, peer, cache->second, now);
    return IntroAdmitted{std::move(acceptor), std::move(accept)};
  } catch (const lan::LanError&) {
    return IntroRefused{};
  }
}

bool LanNet::seat_is_current(const LanSeatContext& context) {
  auto s = state_.lock();
  auto seat = s->seats.find(context.space);
  return seat != s->seats.end() && seat->second.seat_gen == context.seat_gen;
}

// The order matters: the seat match comes first because it supplies the database and gates, and
// the local checks follow before anything is sent. PeerFailed costs the peer its token, while
// LocalGiveUp does not.
rt::Awaitable<InboundOutcome> LanNet::serve_inbound(tcp::socket stream, uint64_t id) {
  const LanTimings& t = config_.timings;
  auto first = co_await read_frame_within(stream, false, t.inbound_read);
  auto* first_wire = std::get_if<lan::LanWire>(&first);
  if (!first_wire) co_return InboundOutcome::PeerFailed;
  std::optional<lan::IntroView> intro = intro_view(*first_wire);
  if (!intro) co_return InboundOutcome::PeerFailed;
  std::optional<LanSeatContext> context = match_intro_seat(id, *intro);
  if (!context) co_return InboundOutcome::PeerFailed;
  if (!identity_holds(*context)) co_return InboundOutcome::LocalGiveUp;

  lan::IntroPeer peer;
  try {
    auto conn = context->db->lock();
    if (std::optional<lan::LanPeerAd> ad = transport::load_lan_peer_ad(*conn, intro->from))
      if (!ad->key_conflict && ad->pubkey.size() == 32) {
        Key32 key{};
        std::copy(ad->pubkey.begin(), ad->pubkey.end(), key.begin());
        peer.key = key;
      }
  } catch (const std::exception&) {
    co_return InboundOutcome::LocalGiveUp;  // a damaged record is this side's problem
  }
  peer.linked = context->active_view->lock()->contains(intro->from);
  // A device the roster gate refuses gets no Accept at all: it would be refused after its Confirm
  // anyway, and this way the removed device learns nothing signed, and its dial ends refused.
  if (!roster_gate_admits(context->roster_gate, intro->from)) co_return InboundOutcome::PeerFailed;

  IntroAdmission admitted = admit_intro(*context, *intro, peer);
  if (std::holds_alternative<IntroNone>(admitted)) co_return InboundOutcome::LocalGiveUp;
  auto* ok = std::get_if<IntroAdmitted>(&admitted);
  if (!ok) co_return InboundOutcome::PeerFailed;
  // write_frame's result tests true on failure, so this branch is the error path.
  if (co_await write_frame(stream, ok->accept)) co_return InboundOutcome::PeerFailed;
  auto confirm = co_await read_frame_within(stream, false, t.inbound_read);
  auto* confirm_wire = std::get_if<lan::LanWire>(&confirm);
  if (!confirm_wire) co_return InboundOutcome::PeerFailed;
  lan::HandshakeOutcome outcome;
  try {
    outcome = ok->acceptor.on_confirm(*confirm_wire);
  } catch (const lan::LanError&) {
    co_return InboundOutcome::PeerFailed;
  }
  // Waiting for the Confirm can take up to inbound_read, long enough for the runtime, identity or
  // roster to change. All three are checked again before the socket is handed over.
  if (!seat_is_current(*context)) co_return InboundOutcome::LocalGiveUp;
  if (!identity_holds(*context)) co_return InboundOutcome::LocalGiveUp;
  if (!roster_gate_admits(context->roster_gate, intro->from)) co_return InboundOutcome::PeerFailed;
  transport::HandshakenLink link{std::move(stream), std::move(outcome.peer), outcome.link_id};
  // try_send does not wait, so a full or closed channel ends the connection at once as a local
  // matter and the peer gets its token back.
  if (context->link_up.try_send(std::move(link)) != rt::TrySend::Sent) co_return InboundOutcome::LocalGiveUp;
  co_return InboundOutcome::Linked;
}

bool LanNet::listening() { return state_.lock()->listening; }
uint16_t LanNet::port() { return state_.lock()->port; }
size_t LanNet::in_flight() { return state_.lock()->inbound.size(); }

double LanNet::tokens() {
  auto s = state_.lock();
  refill(*s);
  return s->tokens;
}

LanTally LanNet::tally() { return state_.lock()->tally; }

void LanNet::note_dial_end(const std::string& peer, DialEnd end) {
  auto s = state_.lock();
  // A missing counter starts at zero. Dials and refused inbound connections have separate maps, so
  // each has its own limit on named devices.
  ++tally_slot(s->tally.dials, peer)[end];
}

size_t LanNet::replay_entries(const std::string& space) {
  auto s = state_.lock();
  auto at = s->intro_caches.find(space);
  return at == s->intro_caches.end() ? 0 : at->second.size();
}

std::optional<uint64_t> LanNet::seat_gen(const std::string& space) {
  auto s = state_.lock();
  auto at = s->seats.find(space);
  if (at == s->seats.end()) return std::nullopt;
  return at->second.seat_gen;
}

// --- outbound ---

namespace {

// The connection to one target within the deadline, or none.
rt::Awaitable<std::optional<tcp::socket>> connect_within(const Endpoint& target, std::chrono::milliseconds within) {
  const rt::Executor executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, within);
  auto won = co_await rt::race(socket.async_connect(target, kTuple), timer.async_wait(kAwait));
  // Index 0 means the connect finished before the timer, and the inner value is its error code. On
  // either failure the local socket closes as the coroutine returns.
  if (won.index() != 0 || std::get<0>(std::get<0>(won))) co_return std::nullopt;
  co_return std::move(socket);
}

// One target: Unreachable or Refused go on to the next target; Linked and Stopped end the dial.
rt::Awaitable<DialEnd> dial_target(DialJob& job, const Endpoint& target, const LanTimings& t) {
  std::optional<tcp::socket> stream = co_await connect_within(target, t.dial_connect);
  if (!stream) co_return DialEnd::Unreachable;
  // Checked between connecting and sending, so no Intro goes out under an identity that was
  // replaced during the connect.
  if (!identity_holds(job)) co_return DialEnd::Stopped;
  lan::InitiatorSetup setup{job.account_id, job.account_key, job.device_key, job.device_id, job.peer, job.peer_key};
  auto [initiator, intro] = lan::Initiator::intro(setup);
  if (co_await write_frame(*stream, intro)) co_return DialEnd::Refused;
  auto accept = co_await read_frame_within(*stream, false, t.dial_read);
  auto* accept_wire = std::get_if<lan::LanWire>(&accept);
  if (!accept_wire) co_return DialEnd::Refused;
  if (!identity_holds(job)) co_return DialEnd::Stopped;
  std::optional<std::pair<lan::LanWire, lan::HandshakeOutcome>> confirmed;
  try {
    confirmed.emplace(initiator.on_accept(*accept_wire));
  } catch (const lan::LanError&) {
    co_return DialEnd::Refused;
  }
  if (co_await write_frame(*stream, confirmed->first)) co_return DialEnd::Refused;
  // The Confirm has already gone out, so the peer may count the link as made; returning Stopped
  // destroys the stream, which closes the connection.
  if (!roster_gate_admits(job.roster_gate, job.peer) || !identity_holds(job)) co_return DialEnd::Stopped;
  lan::HandshakeOutcome& outcome = confirmed->second;
  // A full or closed link-up channel drops the link; either way this dial is over.
  job.link_up.try_send(transport::HandshakenLink{std::move(*stream), std::move(outcome.peer), outcome.link_id});
  co_return DialEnd::Linked;
}

}  // namespace

rt::Awaitable<DialEnd> dial_peer(DialJob& job, const LanTimings& timings) {
  DialEnd end = DialEnd::Unreachable;
  for (const DialTarget& target : job.targets) {
    const Endpoint endpoint(asio::ip::address_v4(target.addr), target.port);
    const DialEnd at = co_await dial_target(job, endpoint, timings);
    if (at == DialEnd::Linked || at == DialEnd::Stopped) co_return at;
    // Refused outlasts later Unreachable results: targets ending Refused then Unreachable report
    // Refused. An empty target list reports Unreachable.
    if (at == DialEnd::Refused) end = at;
  }
  co_return end;
}

// The job is held by value in this coroutine, which keeps the reference used by dial_peer valid
// for the whole race. The limit covers all targets together, so a long list may time out before
// its last target is tried.
rt::Awaitable<void> run_outbound(DialJob job, LanTimings timings, DialEndReport report) {
  asio::steady_timer limit(co_await asio::this_coro::executor, timings.dial_total);
  auto won = co_await rt::race(dial_peer(job, timings), limit.async_wait(kAwait));
  if (report) report(job.peer, won.index() == 0 ? std::get<0>(won) : DialEnd::TimedOut);
}

rt::TaskHandle spawn_dial(const rt::Executor& executor, DialJob job, LanTimings timings, DialEndReport report) {
  return rt::spawn(executor, run_outbound(std::move(job), timings, std::move(report)));
}

}  // namespace qv::sync::lan_net
