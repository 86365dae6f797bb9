// The sync configuration of a space, kept in its own database (table sync_meta, one text value per
// key), so that copying, backing up or restoring a space carries its account binding with it.
//
// Keys the sync side owns here:
//   account_id       the account's id at the relay server (a ULID text)
//   k_acc            the 32-byte account key, protected (below)
//   device_key       the 32-byte Ed25519 seed of this device in the account, protected
//   server_url       the relay address, as stored (a session normalizes it before dialing)
//   device_id        this device's id in the space; created once by the clock, never changed
//   last_pushed      the relay push mark, signed 64-bit decimal; absent means 0
//   bootstrapped_at  RFC 3339 time at which this copy of the space became complete
//   epoch            "2", the history epoch of the space's log
// The epoch-switch keys and the board-columns latch are epoch_gate.h's; the LAN records have their own
// module. The same table also holds the clock's last_hlc and the engine's poison_breaker.
//
// Invariant: account_id, k_acc, device_key and server_url are all present (joined) or all absent
// (unbound). Any other combination is damage and is reported, never repaired silently.
//
// k_acc and device_key are stored as the lower-case hex of their bytes sealed by the per-user secret
// protection (platform/protect.h). A value of exactly 64 hex characters (either case) is a key an
// earlier store wrote unprotected and is still read as the raw key. Plain keys live only in memory.
//
// No function takes a lock: a caller working on a live space holds its "db" mutex around the call.
// Failures: the user texts below are qv::Error; a database failure is the SqlError whose text is the
// database's own message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fwd.h"

namespace qv::sync::transport {

using Key32 = std::array<uint8_t, 32>;

inline constexpr std::string_view kPartialConfigText = "同步配置残缺(sync_meta 只有部分键):库损坏或写入中断";
inline constexpr std::string_view kMissingDeviceIdText = "sync_meta 缺 device_id(库损坏?)";
inline constexpr std::string_view kBadKeyText = "sync_meta 里的密钥不是 64 位 hex(库损坏?)";
inline constexpr std::string_view kAlreadyBoundText = "本机已加入账户";
inline constexpr std::string_view kBadSchemeText = "服务器地址应以 ws:// 或 wss:// 开头";
inline constexpr std::string_view kNotBoundServerText = "尚未加入账户(先创建账户或用配对码加入)";

// A space's account binding as loaded, with this device's id. Two identities are the same identity
// when account_id, device_id, k_acc and device_key are equal; server_url takes no part. The keys are
// overwritten with zeros when the value goes away.
struct SyncIdentity {
  std::string account_id;
  Key32 k_acc{};
  Key32 device_key{};
  std::string server_url;
  std::string device_id;

  SyncIdentity() = default;
  SyncIdentity(const SyncIdentity&) = default;
  SyncIdentity(SyncIdentity&&) = default;
  SyncIdentity& operator=(const SyncIdentity&) = default;
  SyncIdentity& operator=(SyncIdentity&&) = default;
  ~SyncIdentity();

  bool same_identity(const SyncIdentity& other) const;
};

// Whether identity has exactly these account id, device id and keys (key bytes compared in
// constant time).
bool same_identity(const SyncIdentity& identity, std::string_view account_id, std::string_view device_id,
                   const Key32& k_acc, const Key32& device_key);

// The value of one sync_meta key, absent when there is no row (clock::read_sync_meta, the one reader).
std::optional<std::string> meta_get(const Conn& conn, std::string_view key);
// Upsert of one key.
void meta_set(const Conn& conn, std::string_view key, std::string_view value);

// The value of account_id, if any (the one-space-one-account check reads it).
std::optional<std::string> account_id(const Conn& conn);

// Absent when unbound. Damage: kPartialConfigText, kMissingDeviceIdText, kBadKeyText.
std::optional<SyncIdentity> load_identity(const Conn& conn);

// A stored key text to its 32 bytes: 64 hex characters are the raw key; any other text must be the
// hex of protected bytes that open to exactly 32 bytes. Anything else is kBadKeyText. A key file that
// cannot be read is that failure's own text.
Key32 parse_hex_key(std::string_view stored);
// The stored form of a key: the lower-case hex of its protected bytes.
std::string protected_key_text(const Key32& key);

// Binds an unbound space in one transaction: account_id, the two keys protected, server_url exactly
// as given, and with bootstrapped also bootstrapped_at (now) and epoch "2". Already bound:
// kAlreadyBoundText and nothing written; a leftover key of a damaged configuration makes its plain
// insert fail and nothing is written.
void store_account(const Conn& conn, std::string_view account_id, const Key32& k_acc, const Key32& device_key,
                   std::string_view server_url, bool bootstrapped);

// Removes the binding, the push mark, bootstrapped_at and the epoch-switch keys in one transaction.
// device_id, last_hlc, epoch, poison_breaker, the board-columns latch and the LAN records stay.
void clear_sync_config(const Conn& conn);

// The address to dial: trimmed of white space and trailing "/", which must begin with "ws://" or
// "wss://" (else kBadSchemeText), with "/ws" appended unless it already ends so.
std::string normalize_server_url(std::string_view text);
// Stores a new relay address for a bound space (unbound: kNotBoundServerText): trimmed and without
// trailing "/", but without the "/ws" that dialing adds.
void set_server_url(const Conn& conn, std::string_view text);

// The relay push mark (absent: 0); a stored value that is not a signed 64-bit decimal is
// "sync_meta.last_pushed 不是整数:" followed by the value.
int64_t last_pushed(const Conn& conn);
// Stores mark only when it is greater than the stored one: the mark never decreases.
void advance_last_pushed(const Conn& conn, int64_t mark);

}  // namespace qv::sync::transport
