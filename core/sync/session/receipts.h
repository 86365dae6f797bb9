// The server's receipts for the session's relay envelopes: exactly one Ack or Nack per number.
// The record entered when the envelope went out (relay_ledger.h) says what to settle: the relay
// data window and its op-supply credential, the push mark, picture chunks, the resend debt,
// snapshot requests and transfers. A code the session cannot handle for the kind ends it.
#pragma once

#include <optional>
#include <string>

#include "sync/session/session_ctx.h"

namespace qv::sync::transport::ctx_impl {

inline constexpr std::string_view kNackWithoutRecordText = "内部错:收到 n 不在册的 Nack({})";
inline constexpr std::string_view kUnknownDeviceNackText = "服务器回 {}:本连接的设备身份此刻不被承认,收场重连";
inline constexpr std::string_view kUnhandledNackText = "服务器回了处置不了的 Nack code:{}";

// Nothing, or the text that ends the session.
std::optional<std::string> on_ack(SessionCtx& ctx, uint64_t n);
std::optional<std::string> on_nack(SessionCtx& ctx, uint64_t n, const std::string& code);

}  // namespace qv::sync::transport::ctx_impl
