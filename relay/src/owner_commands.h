// The owner's commands: they work on the stored state of a relay that is not running (the state's
// lock refuses them while one holds it) and print what they did.
//
//   quorvel-relay accounts --state-file PATH                 every account, its devices and removals
//   quorvel-relay revoke-device --state-file PATH DEVICE     removes the device from its account (an
//                                                            account left without devices is dropped)
//   quorvel-relay drop-account --state-file PATH ACCOUNT     drops the account and all its devices
#pragma once

#include <iosfwd>

#include "relay/src/options.h"

namespace qv::relay {

// Runs `command`; its report goes to `out`, a refusal to `err`. Returns the exit code: 0 done,
// 1 nothing matched, 2 the state could not be used.
int run_owner_command(const OwnerCommand& command, std::ostream& out, std::ostream& err);

}  // namespace qv::relay
