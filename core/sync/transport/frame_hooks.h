// Where the transport meets the engine and the database: opening a sealed frame from a peer and
// checking that its purpose fits its content; taking the next op batch for a peer under the right
// locks; whether this device can offer a snapshot to a joining one; throwing away a served
// snapshot's file; the refusal of a picture chunk that cannot be served.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/rt/wake_signal.h"
#include "spaces/space_runtime.h"
#include "sync/boot/boot_snapshot.h"
#include "sync/codec/boot_msg.h"
#include "sync/codec/crypto.h"
#include "sync/codec/msg.h"
#include "sync/engine/engine_output.h"
#include "sync/engine/ops_serve.h"
#include "syncconf/config.h"
#include "sync/transport/relay_window.h"

namespace qv::sync::transport {

// --- opening frames ----------------------------------------------------------------------------

struct OpenedFrame {
  struct Message {  // a Msg opened under its own purpose
    engine::Msg msg;
  };
  struct Boot {
    boot::BootMsg msg;
  };
  struct Undecodable {};  // authentic under some purpose, but not a message this version reads
  struct KindMismatch {   // opened under a purpose that is not its variant's: "op", "ctl" or "blob"
    std::string label;
  };
  struct Unreadable {};  // no purpose opens it: too short, another key or header, or altered
  using Kind = std::variant<Message, Boot, Undecodable, KindMismatch, Unreadable>;
  Kind kind;
};

// Tries the purposes op, ctl and blob for a Msg, then boot for a BootMsg: TooShort and DecryptFailed
// move on, the first DecodeFailed stops the search (Undecodable). At most four keys are tried.
// from: the sender's device id; to: this device's id or "*", as the envelope named them.
OpenedFrame open_frame(std::string_view account_id, const crypto::Key32& k_acc, std::string_view from,
                       std::string_view to, std::span<const uint8_t> sealed);

// --- op supply ---------------------------------------------------------------------------------

// What the deck and the LAN writers hold to supply operations to peers.
struct OpSupplyContext {
  SyncIdentity identity;
  supervisor::SharedDb db;
  ops_serve::SharedWorks works;
  std::shared_ptr<rt::WakeSignal> works_signal;
  std::optional<StatusSink> sink;  // where a failed automatic release of a credential is reported
};

struct OpsBatchOutcome {
  struct Batch {  // seal and send supply.ops to supply.target, then settle supply.credential
    OpSupply supply;
  };
  struct Idle {};
  struct Settled {};  // a step without operations, committed at once; nothing to send
  struct Busy {};     // a batch for the target is in flight
  struct IdentityChanged {};
  struct Failed {
    std::string text;
  };
  using Kind = std::variant<Batch, Idle, Settled, Busy, IdentityChanged, Failed>;
  Kind kind;
};

// Takes "db" (poisoned: "db mutex poisoned"), checks the identity (no epoch switch pending, the same
// stored identity), then "ops works" (poisoned: "ops works mutex poisoned"), and asks the target's
// work for its next batch. The credential is made after both locks are released, so no path drops
// one under "ops works". REQUIRES: the caller holds neither lock.
OpsBatchOutcome take_ops_batch(const OpSupplyContext& context, std::string_view target);

// --- snapshots for a joining device ------------------------------------------------------------

// The snapshot this device offers, or none while a live picture lacks its bytes (the snapshot would
// lack them too). Throws qv::Error "图字节完整性检查失败:{}" or make_snapshot's own text.
// REQUIRES: "db" held.
std::optional<boot::BootSnapshot> prepare_boot_snapshot(const Conn& conn, const std::filesystem::path& boot_dir);

// A session's snapshot being sent to a joining device.
struct BootSendState {
  std::string peer;  // the receiving device
  boot::BootSnapshot snapshot;
  std::ifstream file;  // open on snapshot.path
};

// Gives up serving the snapshot: closes the file, releases the state, deletes the file (a failure to
// delete is ignored). Nothing when there is none.
void discard_partial_file(std::optional<BootSendState>& state);

// --- picture chunks ----------------------------------------------------------------------------

// A peer's request for one chunk of a picture, as the deck's picture server queued it.
struct ChunkRequest {
  std::string requester;
  std::string image_id;
  std::string transfer;
  uint32_t idx = 0;
};

// The refusal of a chunk that cannot be read: BlobDeny to the requester, which puts the picture
// back on its missing list.
engine::EngineOutput::Send blob_deny(const ChunkRequest& request);

}  // namespace qv::sync::transport
