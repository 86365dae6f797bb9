// The process-wide LAN state: one TCP listener for every space, the admission budget of inbound
// connections, the table of inbound connections, and the seats through which an accepted
// connection reaches its space. Also the outbound side of a link: one dial task for a DialJob.
//
// An inbound connection is admitted against the budget (10 tokens refilled at 10 per second, 8 in
// flight, 2 per source address) before a byte is read from it, then matched to exactly one seat by
// its Intro's MAC, handshaken, and handed to that space's link-up channel. Failures are silent: the
// connection is closed; whether its token comes back is the only trace. A connection that ends
// without blame (linked, given up for a local reason, or reaped because its seat changed) gives its
// token back; one that failed, ran out of time or was revoked by the roster keeps it spent.
//
// Seats: one per space, with a seat generation. The same runtime asking again with the same
// identity keeps its seat (and its connections); another runtime generation or identity replaces
// it, reaping the space's matched connections. close_runtime_seat leaves a tombstone that refuses
// that runtime generation and every older one for the life of the process.
//
// Locks: everything sits behind the one mutex "lan admission", a leaf held only for short sections
// that never wait; the listener's bind runs inside it. Tasks are aborted only after it is released.
// The acceptor takes "db", "lan active view" and "roster gate" one at a time, never with it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/locks.h"
#include "base/rt/fwd.h"
#include "base/rt/task.h"
#include "sync/lan/dial_job.h"
#include "sync/lan/handshake.h"
#include "sync/transport/lan_addr.h"
#include "sync/transport/shared.h"
#include "sync/transport/task_inputs.h"

namespace qv::sync::lan_net {

using Key32 = lan::Key32;
using Endpoint = boost::asio::ip::tcp::endpoint;
// Milliseconds of a monotonic clock; tests pass their own.
using MonotonicMs = std::function<uint64_t()>;

inline constexpr double kAdmissionTokens = 10.0;
inline constexpr double kAdmissionRefillPerSecond = 10.0;
inline constexpr size_t kInboundInFlight = 8;
inline constexpr uint64_t kInboundPerAddress = 2;
inline constexpr uint16_t kLanPort = 24618;
inline constexpr int kListenBacklog = 128;
inline constexpr std::string_view kSeatRevoked = "本 runtime 的局域网席位已撤销(空间正在停机或重置)";

// Every deadline of the listener, the acceptor and the dialler; tests shorten them.
struct LanTimings {
  std::chrono::milliseconds inbound_read{2000};   // each handshake read of the acceptor
  std::chrono::milliseconds inbound_total{10000};
  std::chrono::milliseconds accept_pause{200};    // after an accept error
  std::chrono::milliseconds dial_connect{2000};
  std::chrono::milliseconds dial_read{2000};
  std::chrono::milliseconds dial_total{10000};
};

// One address of a network interface as the platform lists it.
struct IfaceAddr {
  bool ipv4 = false;
  lan::Ipv4 addr{};  // IPv4 only
  unsigned prefix_len = 0;
};
// The platform's interface list, or its error text. Tests pass their own.
using InterfaceSource = std::function<std::variant<std::vector<IfaceAddr>, std::string>()>;
// The machine's interfaces through getifaddrs(3).
InterfaceSource system_interfaces();

// IPv4 addresses only, without 127/8, 0.0.0.0 and prefixes over 32; sorted by address, then prefix,
// without duplicates. The platform's failure as "枚举本机网络接口失败:{}".
std::variant<std::vector<lan::IfaceNet>, std::string> listen_addrs(const InterfaceSource& source);

// What a space's sync task passes for its seat.
struct LanSeatRequest {
  std::string space;
  std::string account_id;
  std::string device_id;
  supervisor::SharedDb db;
  transport::ActiveView active_view;
  transport::RosterGate roster_gate;
  transport::LinkUpSender link_up;
  uint64_t runtime_gen = 0;
  Key32 account_key{};
  Key32 device_key{};
};

// A copy of one seat for one inbound connection: it keeps the handles alive if the seat is replaced
// meanwhile, and seat_gen tells later checks whether it was.
struct LanSeatContext {
  std::string space;
  std::string account_id;
  std::string device_id;
  supervisor::SharedDb db;
  Key32 account_key{};
  Key32 device_key{};
  transport::ActiveView active_view;
  transport::RosterGate roster_gate;
  transport::LinkUpSender link_up;
  uint64_t seat_gen = 0;
};

class LanNet;

// One admitted inbound connection, owned by its task. Move-only; dropping it (however the task
// ends: return, deadline, abort) runs release_inbound.
class InboundPermit {
 public:
  InboundPermit(InboundPermit&& other) noexcept;
  InboundPermit& operator=(InboundPermit&&) = delete;
  InboundPermit(const InboundPermit&) = delete;
  ~InboundPermit();

  uint64_t id() const { return id_; }
  const std::string& ip() const { return ip_; }
  const std::shared_ptr<LanNet>& lan() const { return lan_; }
  // The connection failed, timed out or was refused: its token stays spent.
  void mark_failed() { failed_ = true; }

 private:
  friend class LanNet;
  InboundPermit(std::shared_ptr<LanNet> lan, uint64_t id, std::string ip)
      : lan_(std::move(lan)), id_(id), ip_(std::move(ip)) {}
  std::shared_ptr<LanNet> lan_;  // empty once moved from
  uint64_t id_;
  std::string ip_;
  bool failed_ = false;
};

// The acceptor's Intro step under the admission mutex.
struct IntroAdmitted {
  lan::Acceptor acceptor;
  lan::LanWire accept;
};
struct IntroNone {};     // the seat changed or the MAC no longer picks it: a local reason
struct IntroRefused {};  // the handshake refused the Intro
using IntroAdmission = std::variant<IntroAdmitted, IntroNone, IntroRefused>;

enum class InboundOutcome { Linked, PeerFailed, LocalGiveUp };

// How one dial task ended. Refused: a target took the connection but the handshake did not finish
// (the peer closed it, timed out or sent a bad Accept); Unreachable: no target took it; Stopped:
// this device's identity changed or its roster gate refused the peer.
enum class DialEnd { Linked, Refused, Unreachable, Stopped, TimedOut };
// Told the end of each dial task that was not aborted.
using DialEndReport = std::function<void(const std::string& peer, DialEnd end)>;

// What the process saw of each peer device on the LAN, for the status and tests (failures stay
// silent on the wire): inbound connections whose Intro matched a seat and that then failed or were
// refused, and this process's dials by how they ended.
struct LanTally {
  std::map<std::string, uint64_t> refused_inbound;
  std::map<std::string, std::map<DialEnd, uint64_t>> dials;
};

struct LanNetConfig {
  Endpoint listen_addr{boost::asio::ip::address_v4::any(), kLanPort};
  MonotonicMs clock;           // none: the steady clock
  InterfaceSource interfaces;  // none: system_interfaces()
  LanTimings timings;
};

class LanNet final : public supervisor::LanState, public std::enable_shared_from_this<LanNet> {
 public:
  // LanNet::new: nothing bound yet; the first seat binds the listener. Accepted connections and
  // their handshakes run on executor.
  static std::shared_ptr<LanNet> create(rt::Executor executor, LanNetConfig config = {});
  ~LanNet() override;

  // --- seats ---
  std::variant<uint16_t, std::string> open_runtime_seat(const LanSeatRequest& request) override;
  void release_seats(const supervisor::SpaceId& space, uint64_t runtime_gen) override;
  void close_runtime_seat(const supervisor::SpaceId& space, uint64_t runtime_gen) override;
  // Aborts the space's matched connections of devices the new gate refuses and the old one did not.
  void revoke_device(const std::string& space, const std::optional<std::set<std::string>>& old_gate,
                     const std::optional<std::set<std::string>>& new_gate);
  std::variant<std::vector<lan::IfaceNet>, std::string> listen_addrs() override;

  // --- inbound connections ---
  std::optional<InboundPermit> admit_inbound(const std::string& ip);
  void attach_inbound_task(uint64_t id, rt::TaskHandle task);
  std::optional<LanSeatContext> match_intro_seat(uint64_t id, const lan::IntroView& intro);
  IntroAdmission admit_intro(const LanSeatContext& context, const lan::IntroView& intro, const lan::IntroPeer& peer);
  bool seat_is_current(const LanSeatContext& context);
  // The acceptor side of one admitted connection, from the Intro to the hand-over.
  rt::Awaitable<InboundOutcome> serve_inbound(boost::asio::ip::tcp::socket stream, uint64_t id);

  // For tests and the status.
  bool listening();
  uint16_t port();
  size_t in_flight();
  double tokens();  // after a refill
  size_t replay_entries(const std::string& space);
  std::optional<uint64_t> seat_gen(const std::string& space);
  const LanTimings& timings() const { return config_.timings; }
  LanTally tally();
  // Counts one dial's end (the DialEndReport of this process's dial tasks).
  void note_dial_end(const std::string& peer, DialEnd end);

 private:
  friend class InboundPermit;
  struct Seat {
    LanSeatRequest request;
    uint64_t seat_gen = 0;
  };
  struct Entry {
    std::string ip;
    std::optional<std::pair<std::string, std::string>> matched;  // (space, peer device)
    rt::TaskHandle task;
    bool closing = false;
    bool revoked = false;
  };
  struct State {
    double tokens = kAdmissionTokens;
    uint64_t refilled_at = 0;
    std::map<std::string, Seat> seats;
    std::map<std::string, lan::IntroReplayCache> intro_caches;
    std::map<uint64_t, Entry> inbound;
    std::map<std::string, uint64_t> per_ip;
    std::map<std::string, uint64_t> revoked;
    rt::TaskHandle accept_task;
    uint64_t next_seat_gen = 0;
    uint64_t next_inbound_id = 0;
    LanTally tally;
    bool listening = false;
    uint16_t port = 0;
  };
  using Guard = Mutex<State>::Guard;

  LanNet(rt::Executor executor, LanNetConfig config);
  uint64_t now_ms() const;
  void refill(State& s);
  void release_inbound(const InboundPermit& permit);
  // Marks the space's matched connections closing; their tasks, to abort after the unlock.
  std::vector<rt::TaskHandle> reap(State& s, const std::string& space);
  std::vector<rt::TaskHandle> drop_seat(State& s, const std::string& space, uint64_t runtime_gen);
  std::optional<std::string> bind_listener(State& s);
  std::optional<size_t> mac_match(const State& s, const lan::IntroView& intro, std::vector<std::string>& keys);

  rt::Executor executor_;
  LanNetConfig config_;
  std::chrono::steady_clock::time_point origin_;
  Mutex<State> state_{"lan admission"};
};

// Runs one admitted connection: serve_inbound within the overall limit, then the blame on the permit.
rt::Awaitable<void> run_inbound(boost::asio::ip::tcp::socket stream, InboundPermit permit);

// --- outbound ---

// The job is the planner's DialJob (dial_job.h): one type, so the planner's launcher can hand it
// straight to spawn_dial.

// The dial under the overall deadline; nothing goes back to the planner. report (if set) is told
// how it ended, unless the task is aborted.
rt::Awaitable<void> run_outbound(DialJob job, LanTimings timings = {}, DialEndReport report = {});
// Tries the targets in turn until one links, the identity changes or the gate refuses the peer.
rt::Awaitable<DialEnd> dial_peer(DialJob& job, const LanTimings& timings);
// run_outbound as a task of its own.
rt::TaskHandle spawn_dial(const rt::Executor& executor, DialJob job, LanTimings timings = {},
                          DialEndReport report = {});

}  // namespace qv::sync::lan_net
