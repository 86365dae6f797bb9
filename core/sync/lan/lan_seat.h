// A space runtime's seat in the process's LAN state, as the front task holds it: it opens and
// releases the seat of this runtime generation with the space's current identity, handles and
// link-up sender, and lists the machine's interface addresses for the advert. Failures are thrown
// as qv::Error with the text the space shows as its LAN warning.
//
// Dial planning is the dial planner's: plan_dials runs the DialPass it was given (none: no dials).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sync/transport/front_shared.h"
#include "sync/transport/lan_records.h"
#include "sync/transport/task_inputs.h"

namespace qv::sync::lan_net {

// Seam: one dial pass of the dial planner over the stored adverts.
using DialPass = std::function<void(const transport::SyncIdentity& identity, const supervisor::SharedDb& db,
                                    transport::SyncShared& shared, bool has_listen)>;

class RuntimeSeat final : public transport::LanSeat {
 public:
  RuntimeSeat(std::shared_ptr<supervisor::LanState> lan, std::string space, uint64_t runtime_gen,
              transport::LinkUpSender link_up, DialPass dials);
  std::vector<lan::IfaceNet> listen_addrs() override;
  uint16_t open_runtime_seat(const transport::SyncIdentity& identity, const supervisor::SharedDb& db,
                             transport::SyncShared& shared) override;
  void release_seats() override;
  void plan_dials(const transport::SyncIdentity& identity, const supervisor::SharedDb& db, transport::SyncShared& shared,
                  bool has_listen) override;

 private:
  std::shared_ptr<supervisor::LanState> lan_;
  std::string space_;
  uint64_t runtime_gen_;
  transport::LinkUpSender link_up_;
  DialPass dials_;
};

// The front task's LanSeatMaker over the supervisor's LAN state.
transport::LanSeatMaker seat_maker(DialPass dials = {});

}  // namespace qv::sync::lan_net
