// The opener side of a pairing inside a relay session, as a plain state machine: the session hands
// it the server's pairing messages and its deadline, and carries out the actions it returns, in
// order. It holds no channel and does no I/O; the pair-start reply channel stays with the session.
//
// Phases: none -> AwaitingSlot (start, 15 s for the slot) -> SlotHeld (the slot, the opener
// machine, 600 s) -> none (done or failed). The pairing secret is wiped when it goes.
//
// Checks beyond the bare relay of the machine's steps:
//   - a slot above 999,999,999 has no code form: the pairing fails with kSlotOutOfRangeText and
//     closes the slot;
//   - a PairSlot nobody waits for (late, or a second one) is answered with PairClose for that slot,
//     so the server does not keep a slot open that a joiner could enter; the held pairing stays;
//   - Registered is taken only for the device of the RegisterDevice this pairing sent; a receipt
//     for any other device (a late one from an earlier pairing, a confused server) keeps its
//     progress event but does not move the machine.
//
// Not thread-safe: owned by the session's task.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "spaces/sync_status.h"
#include "sync/codec/relay_msg.h"
#include "sync/pair/pair_machine.h"
#include "syncconf/config.h"

namespace qv::sync::transport {

inline constexpr std::string_view kSlotOutOfRangeText = "服务器分配的配对槽号超出 9 位,无法生成配对码";
inline constexpr std::string_view kCodeUnreceivedText = "配对码无人接收(发起方已放弃等待)";
inline constexpr std::string_view kPeerLeftText = "对方离开(配对码不对,或对方取消)";
inline constexpr std::string_view kPairTimeoutText = "配对超时(配对码 10 分钟内有效)";
inline constexpr std::string_view kSlotTimeoutText = "等服务器分配配对槽超时";
inline constexpr std::string_view kJoinerStepText = "opener 不该输出 joiner 侧变体(编排 bug)";
inline constexpr std::string_view kDoneDetail = "新设备已加入账户,正在初始同步";
inline constexpr std::string_view kJoinedDetail = "对方已连上,正在校验配对码";

struct PairOpenerTimings {
  std::chrono::milliseconds slot_wait = std::chrono::seconds(15);
  std::chrono::milliseconds pairing = std::chrono::seconds(600);
};

// One thing for the session to do. Actions come in the order they must be carried out.
struct PairAction {
  // A frame on the relay leg. A failure of a plain send ends the session with its text and drops
  // the remaining actions; a best-effort send (the PairClose of an ending pairing) is dropped.
  struct Send {
    ClientMsg frame;
    bool best_effort = false;
  };
  struct Report {  // the "sync-pair" event; dropped when the event channel is closed
    SyncEvent::Pair event;
  };
  // The code for the pair-start requester. When nobody receives it, the session calls
  // fail(kCodeUnreceivedText, true).
  struct AnswerCode {
    std::string code;
  };
  struct AnswerFailure {  // for the pair-start requester, if it still waits
    std::string text;
  };
  struct EndSession {  // an orchestration fault: the session ends with this text
    std::string text;
  };
  std::variant<Send, Report, AnswerCode, AnswerFailure, EndSession> kind;
};
using PairActions = std::vector<PairAction>;

// Whether a server Err with this code, arriving while a pairing is pending (and late errors are
// not routed to the status), ends the pairing; every such code but "bad_slot" also closes a held
// slot. The comparison is whole-text.
bool err_ends_pairing(std::string_view code);
inline bool err_closes_slot(std::string_view code) { return err_ends_pairing(code) && code != "bad_slot"; }

class PairOpener {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase { None, AwaitingSlot, SlotHeld };

  // The identity grants its account (id, key, server address) and signs the registration.
  explicit PairOpener(SyncIdentity identity, PairOpenerTimings timings = {});
  ~PairOpener();

  Phase phase() const { return phase_; }
  std::optional<uint64_t> slot() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // A pair start: the session has sent PairOpen. REQUIRES phase None (else a panic).
  void start(std::string secret, Clock::time_point now);

  PairActions on_slot(uint64_t slot, Clock::time_point now);
  PairActions on_pair_msg(const ServerMsg::PairMsg& msg);
  PairActions on_pair_peer(PairEvent event);
  PairActions on_registered(const std::string& device);
  // The pairing deadline passed: the text depends on the phase, and a held slot is closed. The
  // session also sets its late-errors-to-status mark.
  PairActions on_deadline();

  // Ends the pairing with `text`: the requester (if still waiting) gets it, a held slot is closed
  // when asked, and a "failed" event follows. Nothing happens without a pairing.
  PairActions fail(std::string text, bool send_close);

  // Carries out one result of the opener machine (the opener pairing output).
  PairActions carry_out(pair::PairResult result);

 private:
  void forget();

  SyncIdentity identity_;
  PairOpenerTimings timings_;
  Phase phase_ = Phase::None;
  std::string secret_;                 // wiped by forget()
  uint64_t slot_ = 0;                  // SlotHeld
  std::optional<pair::Opener> opener_;  // SlotHeld
  bool reply_waiting_ = false;         // the requester has had neither code nor failure
  std::optional<std::string> registering_;  // the device of the RegisterDevice sent
  std::optional<Clock::time_point> deadline_;
};

}  // namespace qv::sync::transport
