/*
 * Reads and writes a space's account binding and relay push mark as text rows of sync_meta. Keys
 * pass through protected_key_text on the way in and parse_hex_key on the way out, and temporary
 * plain buffers are wiped after use. store_account and clear_sync_config each run in one
 * transaction, so a binding appears or disappears as a whole, which load_identity relies on when
 * it treats a partial set as damage. Address changes and the push mark go through the meta_set
 * upsert instead.
 */
#include "syncconf/config.h"

#include <fmt/format.h>
#include <sodium.h>

#include <charconv>
#include <vector>

#include "base/error.h"
#include "base/platform/protect.h"
#include "base/repo_time.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "oplog/clock.h"

namespace qv::sync::transport {
namespace {

// Has no conflict clause on purpose: a row already present under the key makes the insert fail
// instead of being overwritten.
constexpr std::string_view kInsertValue = "INSERT INTO sync_meta (key, value) VALUES (?1, ?2)";

// The four keys of a binding, in the order they are read and written.
constexpr std::string_view kBindingKeys[] = {"account_id", "k_acc", "device_key", "server_url"};

// What clear_sync_config removes, in this order.
constexpr std::string_view kClearedKeys[] = {
    "account_id",      "k_acc",          "device_key",         "server_url",     "last_pushed",
    "bootstrapped_at", "pending_device_id", "pending_device_key", "pending_pubkey", "pending_state",
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Wipes a byte buffer that held key material.
void wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// Trims White_Space at both ends and every trailing "/". Text that is not UTF-8 has no address in it.
std::optional<std::string_view> trim_address(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = util::trim_white_space(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return trimmed;
}

std::optional<int64_t> parse_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checking the digits here rejects "+-5", which from_chars would otherwise accept as -5 once the
  // plus is dropped.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars reads a leading "-" itself (so INT64_MIN parses) but not a "+".
  std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A value outside 64 bits, such as 9223372036854775808, sets ec and is reported as absent rather
  // than clamped.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

// sodium_memzero is used because the compiler may drop a plain fill of memory that is about to
// die. Moving an identity copies the key arrays, so the source keeps its keys until its own
// destructor runs.
SyncIdentity::~SyncIdentity() {
  sodium_memzero(k_acc.data(), k_acc.size());
  sodium_memzero(device_key.data(), device_key.size());
}

bool same_identity(const SyncIdentity& identity, std::string_view account_id, std::string_view device_id,
                   const Key32& k_acc, const Key32& device_key) {
  // sodium_memcmp returns 0 for equal bytes. The ids are compared first, with ordinary string
  // comparison.
  return identity.account_id == account_id && identity.device_id == device_id &&
         sodium_memcmp(identity.k_acc.data(), k_acc.data(), k_acc.size()) == 0 &&
         sodium_memcmp(identity.device_key.data(), device_key.data(), device_key.size()) == 0;
}

bool SyncIdentity::same_identity(const SyncIdentity& other) const {
  // The qualification is needed: inside the class scope the plain name finds this member and hides
  // the free function.
  return transport::same_identity(*this, other.account_id, other.device_id, other.k_acc, other.device_key);
}

std::optional<std::string> meta_get(const Conn& conn, std::string_view key) {
  return clock::read_sync_meta(conn, key);
}

void meta_set(const Conn& conn, std::string_view key, std::string_view value) {
  exec(conn, "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
       {key, value});
}

std::optional<std::string> account_id(const Conn& conn) { return meta_get(conn, "account_id"); }

Key32 parse_hex_key(std::string_view stored) {
  Key32 key{};
  // The length alone picks the form. A 64-character text with a bad digit is refused here and is
  // not tried as sealed bytes.
  if (stored.size() == 2 * key.size()) {
    for (char c : stored)
      if (!is_hex_digit(c)) throw Error(std::string(kBadKeyText));
    std::optional<std::vector<uint8_t>> raw = util::parse_hex(stored);
    std::copy(raw->begin(), raw->end(), key.begin());
    wipe(*raw);
    return key;
  }
  std::optional<std::vector<uint8_t>> sealed = util::parse_hex(stored);
  if (!sealed) throw Error(std::string(kBadKeyText));
  std::optional<std::vector<uint8_t>> plain = platform::unprotect(*sealed);
  // The size is checked before the copy, which would otherwise overrun the 32-byte key or leave
  // part of it zero. Opened bytes of the wrong length are wiped too before the throw.
  if (!plain || plain->size() != key.size()) {
    if (plain) wipe(*plain);
    throw Error(std::string(kBadKeyText));
  }
  std::copy(plain->begin(), plain->end(), key.begin());
  wipe(*plain);
  return key;
}

std::string protected_key_text(const Key32& key) { return util::hex_lower(platform::protect(key)); }

std::optional<SyncIdentity> load_identity(const Conn& conn) {
  std::optional<std::string> values[std::size(kBindingKeys)];
  size_t present = 0;
  for (size_t i = 0; i < std::size(kBindingKeys); ++i) {
    values[i] = meta_get(conn, kBindingKeys[i]);
    if (values[i]) ++present;
  }
  // Zero keys means unbound and four means joined; one to three is damage. device_id is read only
  // after this, so an unbound space that lacks it is not an error.
  if (present == 0) return std::nullopt;
  if (present != std::size(kBindingKeys)) throw Error(std::string(kPartialConfigText));
  std::optional<std::string> device_id = meta_get(conn, "device_id");
  if (!device_id) throw Error(std::string(kMissingDeviceIdText));

  SyncIdentity id;
  // The indices follow the order of kBindingKeys, so reordering that array means changing these
  // lines. If the second key fails to parse, unwinding destroys id and wipes the first.
  id.account_id = std::move(*values[0]);
  id.k_acc = parse_hex_key(*values[1]);
  id.device_key = parse_hex_key(*values[2]);
  id.server_url = std::move(*values[3]);
  id.device_id = std::move(*device_id);
  return id;
}

void store_account(const Conn& conn, std::string_view account, const Key32& k_acc, const Key32& device_key,
                   std::string_view server_url, bool bootstrapped) {
  Transaction tx(conn);
  // Checked inside the transaction, so the test and the inserts see the same state. A throw from
  // here on skips the commit.
  if (account_id(conn))
    throw Error(std::string(kAlreadyBoundText));
  exec(conn, kInsertValue, {"account_id", account});
  exec(conn, kInsertValue, {"k_acc", protected_key_text(k_acc)});
  exec(conn, kInsertValue, {"device_key", protected_key_text(device_key)});
  exec(conn, kInsertValue, {"server_url", server_url});
  if (bootstrapped) {
    exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('bootstrapped_at', ?1)",
         {repo::now_rfc3339()});
    // An upsert, unlike the inserts above, because clear_sync_config leaves epoch in place and a
    // space that binds again may already have the row.
    exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('epoch', '2') ON CONFLICT(key) DO UPDATE SET value = '2'");
  }
  tx.commit();
}

void clear_sync_config(const Conn& conn) {
  Transaction tx(conn);
  // Deleting a key that has no row does nothing, so this also works on an unbound or half-bound
  // space.
  for (std::string_view key : kClearedKeys) exec(conn, "DELETE FROM sync_meta WHERE key = ?1", {key});
  tx.commit();
}

std::string normalize_server_url(std::string_view text) {
  std::optional<std::string_view> trimmed = trim_address(text);
  if (!trimmed || !(trimmed->starts_with("ws://") || trimmed->starts_with("wss://")))
    throw Error(std::string(kBadSchemeText));
  std::string out(*trimmed);
  if (!out.ends_with("/ws")) out += "/ws";
  return out;
}

void set_server_url(const Conn& conn, std::string_view text) {
  normalize_server_url(text);  // only the check: the stored form carries no "/ws" of its own
  if (!account_id(conn)) throw Error(std::string(kNotBoundServerText));
  // The optional has a value here, since normalize_server_url has already thrown for text that
  // trim_address refuses.
  meta_set(conn, "server_url", *trim_address(text));
}

int64_t last_pushed(const Conn& conn) {
  std::optional<std::string> stored = meta_get(conn, "last_pushed");
  if (!stored) return 0;
  std::optional<int64_t> mark = parse_i64(*stored);
  if (!mark) throw Error("sync_meta.last_pushed 不是整数:" + *stored);
  return *mark;
}

void advance_last_pushed(const Conn& conn, int64_t mark) {
  // With 40 stored, a mark of 40 or 39 writes nothing and 41 replaces it. A damaged stored value
  // throws from last_pushed and is not overwritten.
  if (mark > last_pushed(conn)) meta_set(conn, "last_pushed", fmt::format("{}", mark));
}

}  // namespace qv::sync::transport
