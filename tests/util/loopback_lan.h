// LAN links between devices of the session harness on one machine: device i's LanNet listens on
// 127.a.b.(2+i) at a port of its process, its planner dials advertised 127/8 addresses only, and a peer's
// advert can be stored straight into its database (no relay needed to learn it).
#pragma once

#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>

#include <map>
#include <memory>
#include <string>

#include "base/rt/runtime.h"
#include "base/util/wallclock.h"
#include "spaces/db_hook.h"
#include "sync/codec/lan_ad.h"
#include "sync/deck/deck_events.h"
#include "sync/lan/lan_hooks.h"
#include "sync/lan/lan_net.h"
#include "sync/lan/lan_pump.h"
#include "sync/transport/lan_records.h"
#include "util/session_harness.h"

namespace qv::test {

class LoopbackLan {
 public:
  // Test processes run side by side (CTest, the sanitized binary's halves): each one's devices take
  // addresses and ports of their own, made from its process id, so that no device dials or binds
  // another process's. The low 16 bits pick 127.a.b.0/24, the bits above them a block of ports.
  static constexpr uint16_t kBasePort = 24690;
  static std::string addr(size_t i) {
    const auto pid = static_cast<uint32_t>(::getpid());
    return "127." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff) + "." +
           std::to_string(2 + i);
  }
  static uint16_t port(size_t i) {
    const auto pid = static_cast<uint32_t>(::getpid());
    return static_cast<uint16_t>(kBasePort + 8 * ((pid >> 16) & 0x7f) + i);
  }

  explicit LoopbackLan(rt::Runtime& runtime) : runtime_(runtime) {}

  // The harness's before_start hook: LAN seat, planner, pumps, adverts and the op log hook.
  void add(size_t i, sync::supervisor::SyncTaskInputs& in, sync::transport::FrontHooks& hooks) {
    namespace ln = sync::lan_net;
    if (!nets_.contains(i)) {
      ln::LanNetConfig config;
      config.listen_addr = {boost::asio::ip::make_address_v4(addr(i)), port(i)};
      nets_[i] = ln::LanNet::create(runtime_.executor(), config);
    }
    sync::transport::install_db_hook(*in.db->lock(), in.oplog);
    in.lan = sync::supervisor::LanSeatParams{"main", nets_[i]};
    in.lan_enabled = true;
    hooks.session = ln::lan_session_runner();
    hooks.deck = sync::transport::deck::make_sessionless_deck();
    hooks.lan = ln::planner_seat_maker(runtime_.executor(), {.accept_addr = ln::loopback_test_policy});
    hooks.pumps =
        std::make_shared<sync::transport::lan_pump::LanPumps>(runtime_.executor(), runtime_.blocking_executor());
  }

  // Stores device j's advert in device i's database, as if it came through the relay just now.
  static void store_advert(SessionHarness& h, size_t i, size_t j) {
    auto conn = h.device(i).db->lock();
    sync::transport::meta_set(*conn, "lan_ad_owner", h.account() + "/" + h.id(i));
    sync::lan::LanPeerAd ad;
    ad.pubkey = Bytes(h.device(j).keys.pubkey.begin(), h.device(j).keys.pubkey.end());
    ad.ad_seq = 1;
    ad.listen = sync::lan::LanListen{port(j), {addr(j)}};
    ad.received_at = static_cast<uint64_t>(wallclock::now_ms());
    sync::transport::store_lan_peer_ad(*conn, h.id(j), ad);
  }

  std::shared_ptr<sync::lan_net::LanNet> net(size_t i) { return nets_.at(i); }

 private:
  rt::Runtime& runtime_;
  std::map<size_t, std::shared_ptr<sync::lan_net::LanNet>> nets_;
};

}  // namespace qv::test
