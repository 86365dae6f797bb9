// Registering a new account with the relay, with this device as its first device: the dialogue that
// account creation runs on a WebSocket connection of its own, apart from the space's session.
//
//   connect (dial limit) -> Challenge (each read within the reply limit; frames before it dropped)
//   -> RegisterFirst {account, device, pubkey, sig over the register-first input, no caps}
//   -> read until Authed (each read within the reply limit; other frames dropped, each restarting
//      the wait) -> the connection is dropped; nothing more is sent.
//
// Failures are qv::Error with the user's text: the dial, read and send texts of relay_conn.h, an
// Err before the Challenge as its refusal text (nack_text.h), and for an Err answering RegisterFirst
// the texts below ("not_first", "auth_failed", "device_id_taken" with this device's id; any other
// code its refusal text). Nothing is retried and nothing is logged: the exchange carries no secret,
// but its caller's keys stay out of every line all the same.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/rt/fwd.h"

namespace qv::app {

inline constexpr std::string_view kAccountIdTakenText =
    "账户标识冲突(生成的账户号撞上了已有账户,概率极低):重试一次即换新号";
inline constexpr std::string_view kRegisterAuthFailedText = "服务器拒绝创建账户(账户可能被封禁,或服务端版本不符)";
inline constexpr const char* kDeviceIdTakenText =
    "设备身份仍被之前的注册占用(多半是上次创号中断留下的孤儿):不要清库——把本机设备号 {} 报给运营者吊销后,在本空间原样重试";

struct AccountDialogueLimits {
  std::chrono::milliseconds dial = std::chrono::seconds(10);
  std::chrono::milliseconds reply = std::chrono::seconds(10);  // each awaited server frame
};

// url: the normalized address. device_seed: the new device key's 32-byte Ed25519 seed, used only to
// sign (its expanded form is wiped by the signer).
rt::Awaitable<void> register_first_device(std::string url, std::string account_id, std::string device_id,
                                          std::span<const uint8_t, 32> device_seed, AccountDialogueLimits limits);

}  // namespace qv::app
