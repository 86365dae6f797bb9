/*
 * Binds one space runtime to the shared LAN state: seat_maker builds a seat that keeps the space
 * name and generation, while identity and database come in with each open. Error text returned by
 * the LAN state leaves here as a thrown Error.
 */
#include "sync/lan/lan_seat.h"

#include "base/error.h"
#include "sync/lan/lan_net.h"

namespace qv::sync::lan_net {

RuntimeSeat::RuntimeSeat(std::shared_ptr<supervisor::LanState> lan, std::string space, uint64_t runtime_gen,
                         transport::LinkUpSender link_up, DialPass dials)
    : lan_(std::move(lan)),
      space_(std::move(space)),
      runtime_gen_(runtime_gen),
      link_up_(std::move(link_up)),
      dials_(std::move(dials)) {}

std::vector<lan::IfaceNet> RuntimeSeat::listen_addrs() {
  auto listed = lan_->listen_addrs();
  if (auto* text = std::get_if<std::string>(&listed)) throw Error(*text);
  // The move makes std::get yield an rvalue, so the vector is moved out, not copied.
  return std::get<std::vector<lan::IfaceNet>>(std::move(listed));
}

uint16_t RuntimeSeat::open_runtime_seat(const transport::SyncIdentity& identity, const supervisor::SharedDb& db,
                                        transport::SyncShared& shared) {
  // Values match the request's fields by position. link_up_ is not moved, so a later open still
  // has it.
  LanSeatRequest request{space_,
                         identity.account_id,
                         identity.device_id,
                         db,
                         shared.link_set.active_view(),
                         shared.roster_gate,
                         link_up_,
                         runtime_gen_,
                         identity.k_acc,
                         identity.device_key};
  auto opened = lan_->open_runtime_seat(request);
  if (auto* text = std::get_if<std::string>(&opened)) throw Error(*text);
  return std::get<uint16_t>(opened);
}

// Must name the same space and generation that the open request carried.
void RuntimeSeat::release_seats() { lan_->release_seats(space_, runtime_gen_); }

void RuntimeSeat::plan_dials(const transport::SyncIdentity& identity, const supervisor::SharedDb& db,
                             transport::SyncShared& shared, bool has_listen) {
  // Calling an empty std::function would throw, and seat_maker's default is empty.
  if (dials_) dials_(identity, db, shared, has_listen);
}

transport::LanSeatMaker seat_maker(DialPass dials) {
  return [dials = std::move(dials)](const supervisor::LanSeatParams& params, uint64_t generation,
                                    transport::LinkUpSender link_up) -> transport::LanSeatHandle {
    // Seat methods dereference lan_ unchecked, so without a LAN state the caller gets a null
    // handle.
    if (!params.lan) return nullptr;
    // dials is copied because the maker can run again for another generation.
    return std::make_shared<RuntimeSeat>(params.lan, params.space, generation, std::move(link_up), dials);
  };
}

}  // namespace qv::sync::lan_net
