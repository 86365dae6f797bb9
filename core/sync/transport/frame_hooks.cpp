/*
 * Turns sealed bytes into typed messages and database state into things to send, reporting most
 * outcomes as variant alternatives instead of exceptions. Opening a frame tries one key purpose
 * after another until one fits. Supplying operations holds the database lock and then the works
 * lock while a batch is chosen, and pairs the batch with a credential once both are free. The rest
 * prepares or discards a snapshot file and builds the refusal of a picture chunk.
 */
#include "sync/transport/frame_hooks.h"

#include <system_error>

#include "base/error.h"
#include "base/sql.h"
#include "notebook/missing_images.h"
#include "syncconf/epoch_gate.h"

namespace qv::sync::transport {

namespace {
constexpr KeyKind kMsgPurposes[] = {KeyKind::Op, KeyKind::Ctl, KeyKind::Blob};
}

OpenedFrame open_frame(std::string_view account_id, const crypto::Key32& k_acc, std::string_view from,
                       std::string_view to, std::span<const uint8_t> sealed) {
  for (KeyKind purpose : kMsgPurposes) {
    auto opened = crypto::open<engine::Msg>(k_acc, {account_id, from, to, purpose}, sealed);
    if (auto* msg = std::get_if<engine::Msg>(&opened)) {
      // The label names the purpose that opened the frame, not the one its content calls for: an
      // op message sealed under ctl gives "ctl".
      if (engine::msg_purpose(*msg) != purpose) return {OpenedFrame::KindMismatch{std::string(key_kind_label(purpose))}};
      return {OpenedFrame::Message{std::move(*msg)}};
    }
    // Failing to decode means decryption succeeded, so no other purpose could fit and trying on
    // would blur the outcome into Unreadable.
    if (std::get<crypto::OpenError>(opened) == crypto::OpenError::DecodeFailed) return {OpenedFrame::Undecodable{}};
  }
  auto opened = crypto::open<boot::BootMsg>(k_acc, {account_id, from, to, KeyKind::Boot}, sealed);
  if (auto* msg = std::get_if<boot::BootMsg>(&opened)) return {OpenedFrame::Boot{std::move(*msg)}};
  if (std::get<crypto::OpenError>(opened) == crypto::OpenError::DecodeFailed) return {OpenedFrame::Undecodable{}};
  return {OpenedFrame::Unreadable{}};
}

OpsBatchOutcome take_ops_batch(const OpSupplyContext& context, std::string_view target) {
  ops_serve::OpsBatch batch;
  {
    auto conn = context.db->lock();
    const SyncIdentity& id = context.identity;
    // Checked under the same database lock that next_batch() reads with, so the identity cannot
    // change under that lock between check and read.
    if (!identity_unchanged(*conn, id.account_id, id.device_id, id.k_acc, id.device_key))
      return {OpsBatchOutcome::IdentityChanged{}};
    auto works = ops_serve::lock_works(*context.works);
    ops_serve::ServeWork* work = works->find(target);
    if (!work) return {OpsBatchOutcome::Idle{}};
    ops_serve::BatchAnswer answer;
    try {
      answer = ops_serve::next_batch(*work, *conn);
    } catch (const Error& e) {
      return {OpsBatchOutcome::Failed{e.what()}};
    } catch (const SqlError& e) {
      return {OpsBatchOutcome::Failed{e.what()}};
    }
    if (std::holds_alternative<ops_serve::BatchInFlight>(answer)) return {OpsBatchOutcome::Busy{}};
    if (std::holds_alternative<ops_serve::BatchIdle>(answer)) return {OpsBatchOutcome::Idle{}};
    batch = std::move(std::get<ops_serve::OpsBatch>(answer));
    if (batch.ops.empty()) {  // only the position moved: settle it here, under the lock we hold
      try {
        // No credential is made for an empty batch, so nothing later would settle it.
        ops_serve::commit_inflight(*work, batch.work_id, batch.seq);
      } catch (const Error& e) {
        return {OpsBatchOutcome::Failed{e.what()}};
      }
      return {OpsBatchOutcome::Settled{}};
    }
  }
  std::string to(target);
  // Built before the return statement, which moves the target string away.
  OpsCredential credential(context.works, context.works_signal, to, batch.work_id, batch.seq, context.sink);
  return {OpsBatchOutcome::Batch{
      OpSupply{std::move(to), engine::Msg::Ops{std::move(batch.origin), std::move(batch.ops)}, std::move(credential)}}};
}

std::optional<boot::BootSnapshot> prepare_boot_snapshot(const Conn& conn, const std::filesystem::path& boot_dir) {
  size_t missing = 0;
  try {
    missing = engine::missing_image_ids(conn).size();
  } catch (const Error& e) {
    throw Error(std::string("图字节完整性检查失败:") + e.what());
  } catch (const SqlError& e) {
    throw Error(std::string("图字节完整性检查失败:") + e.what());
  }
  // Decided before make_snapshot() is called, so a refusal leaves no snapshot to discard.
  if (missing > 0) return std::nullopt;  // the snapshot would lack picture bytes
  return boot::make_snapshot(conn, boot_dir);
}

void discard_partial_file(std::optional<BootSendState>& state) {
  if (!state) return;
  // Copied first, since reset() destroys the state that holds it. The stream is closed before the
  // removal because some platforms refuse to delete an open file.
  std::filesystem::path path = state->snapshot.path;
  state->file.close();
  state.reset();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// The chunk index is not sent back: the refusal names the picture and the transfer, not the single
// chunk.
engine::EngineOutput::Send blob_deny(const ChunkRequest& request) {
  engine::EngineOutput::Send out;
  out.to = request.requester;
  out.msg = engine::Msg{engine::Msg::BlobDeny{request.image_id, request.transfer}};
  return out;
}

}  // namespace qv::sync::transport
