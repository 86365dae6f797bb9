/*
 * Defines the byte forms of a backup file: preamble, header, trailer, and the key, nonce and
 * associated data for its frames. Encoding writes the CBOR maps in a fixed field order. Decoding
 * runs through read_fields, which matches keys to a name table and calls back for the value, and
 * then require_fields, which judges what was missing. Refusals are thrown as cbor::DecodeError,
 * which decode_fault_text turns into words. Apart from the wiped-key hook, which has its own
 * mutex, the functions keep no state between calls.
 */
#include "backup/format.h"

#include <fmt/format.h>
#include <sodium.h>

#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/util/hkdf.h"
#include "base/util/text.h"
#include "oplog/cbor.h"

namespace qv::backup {
namespace {

// Built on first use, so the mutex and the hook also work for a FileKey that lives during static
// initialization.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
WipedKeyHook& wiped_key_hook() {
  static WipedKeyHook hook;
  return hook;
}

// ---------------------------------------------------------------------------------------------
// Strict reading. The shared CBOR decoder is lenient (it skips tags, joins indefinite strings,
// reads big numbers); a backup file is written in one form only, so everything else is refused here
// before a value is handed to the decoder's typed readers.

[[noreturn]] void refuse(std::string text, size_t offset) {
  throw cbor::DecodeError::semantic(std::move(text), offset);
}

// The next head, which must not be a tag, an indefinite length or a break; given back for the typed
// read that follows.
cbor::Head plain_head(cbor::Decoder& d) {
  // The head is pulled to be inspected and then pushed back, so the caller must pull it again or
  // call a typed reader that does.
  cbor::Head h = d.pull();
  if (h.major == cbor::Major::Tag) refuse(fmt::format("tag {} not accepted", h.argument), h.offset);
  if (h.indefinite()) refuse("indefinite length not accepted", h.offset);
  d.push(h);
  return h;
}

uint64_t read_unsigned(cbor::Decoder& d) {
  plain_head(d);
  return d.read_u64();
}

std::string read_text(cbor::Decoder& d) {
  plain_head(d);
  return d.read_text();
}

Bytes read_byte_string(cbor::Decoder& d) {
  cbor::Head h = plain_head(d);
  if (h.major != cbor::Major::Bytes) {
    // plain_head pushed the head back, so it is consumed again before the error is raised.
    d.pull();
    d.fail_invalid_type(h, "byte string");
  }
  return d.read_bytes();
}

// Reads a definite map whose keys name the given fields; read_value(i) reads field i's value.
// Returns the bit set of fields seen; a missing field is the caller's to judge.
uint64_t read_fields(cbor::Decoder& d, std::span<const std::string_view> names,
                     const std::function<void(size_t)>& read_value) {
  cbor::Head map = plain_head(d);
  d.pull();
  if (map.major != cbor::Major::Map) d.fail_invalid_type(map, "map");
  uint64_t seen = 0;
  // The count comes from the input, but a false one cannot keep the loop going: with n names,
  // entry n + 1 is bound to be unknown or a duplicate, and nothing is reserved from the count.
  for (uint64_t i = 0; i < map.argument; ++i) {
    cbor::Head key = plain_head(d);
    if (key.major != cbor::Major::Text && key.major != cbor::Major::Bytes) {
      d.pull();
      d.fail_invalid_type(key, "field name");
    }
    const std::string_view name = d.read_name();
    size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    if (index == names.size()) refuse(fmt::format("unknown field `{}`", name), key.offset);
    if (seen & (uint64_t{1} << index)) refuse(fmt::format("duplicate field `{}`", name), key.offset);
    seen |= uint64_t{1} << index;
    read_value(index);
  }
  return seen;
}

// A set bit in optional excuses that field. All seven trailer fields give 127; without space_name
// it is 119, which still passes because bit 3 is optional.
void require_fields(uint64_t seen, std::span<const std::string_view> names, uint64_t optional) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (!(seen & (uint64_t{1} << i)) && !(optional & (uint64_t{1} << i)))
      throw cbor::DecodeError::semantic(fmt::format("missing field `{}`", names[i]));
  }
}

// A name's position here is the case number in the decoder's switch, so both tables must change
// together with their switches.
constexpr std::string_view kHeaderFields[] = {"v", "key_check", "salt", "chunk"};
constexpr std::string_view kTrailerFields[] = {"plain_bytes", "plain_sha256", "space_id",   "space_name",
                                               "created_at",  "app_version",  "user_version"};
// Must stay at the index of space_name in kTrailerFields.
constexpr uint64_t kSpaceNameBit = uint64_t{1} << 3;

}  // namespace

FileKey::~FileKey() {
  // sodium_memzero is used because a compiler may drop an ordinary memset on an object about to be
  // destroyed.
  sodium_memzero(bytes_.data(), bytes_.size());
  std::lock_guard lock(hook_mutex());
  // The hook sees the bytes after the wipe, with the mutex held. It must not call
  // set_wiped_key_hook or destroy another FileKey, as either would lock the mutex again.
  if (wiped_key_hook()) wiped_key_hook()(bytes_);
}

void set_wiped_key_hook(WipedKeyHook hook) {
  std::lock_guard lock(hook_mutex());
  wiped_key_hook() = std::move(hook);
}

// Uses the same inputs as derive_file_key but another label, so this value can stand in the header
// without giving away the file key.
KeyCheck derive_key_check(const BackupKey& backup_key, const Salt& salt) {
  KeyCheck out{};
  if (!util::hkdf_sha256(salt, backup_key, util::bytes_of(kKeyCheckLabel), out)) panic("8B 远在 HKDF-SHA256 输出上限内");
  return out;
}

// Writes straight into the caller's FileKey, whose destructor wipes it, so no plain array with the
// key is returned.
void derive_file_key(const BackupKey& backup_key, const Salt& salt, FileKey& out) {
  if (!util::hkdf_sha256(salt, backup_key, util::bytes_of(kBackupLabel), out.mutable_bytes()))
    panic("32B 远在 HKDF-SHA256 输出上限(8160B)内");
}

Nonce frame_nonce(uint64_t frame) {
  Nonce nonce{};
  // The number goes into bytes 16 to 23, lowest byte first, and the rest stays zero: frame 258
  // gives nonce[16] = 2 and nonce[17] = 1. Nonces are unique only within one file key.
  for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<uint8_t>(frame >> (8 * i));
  return nonce;
}

// Ties a frame to its header, position and kind: if one of these differs on reading,
// authentication fails. Writer and reader must therefore build exactly the same bytes.
Bytes frame_aad(std::span<const uint8_t> header_prefix, uint64_t frame, uint8_t kind) {
  Bytes out;
  out.reserve(header_prefix.size() + 40);
  cbor::Encoder e(out);
  e.array(4);
  e.text(kBackupLabel);
  e.bytes(header_prefix);
  e.uint(frame);
  e.uint(kind);
  return out;
}

std::array<uint8_t, kPreambleBytes> preamble(uint32_t header_len) {
  std::array<uint8_t, kPreambleBytes> out{};
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[5] = kFormatVersionByte;
  // The length is little-endian: 300 is stored as 0x2C, 0x01, 0, 0 in bytes 6 to 9.
  for (int i = 0; i < 4; ++i) out[6 + i] = static_cast<uint8_t>(header_len >> (8 * i));
  return out;
}

Bytes encode_header(const Header& header) {
  Bytes out;
  cbor::Encoder e(out);
  // The count must equal the number of pairs written below; a new field also needs an entry in
  // kHeaderFields and a case in decode_header.
  e.map(4);
  e.key("v");
  e.uint(header.v);
  e.key("key_check");
  e.bytes(header.key_check);
  e.key("salt");
  e.bytes(header.salt);
  e.key("chunk");
  e.uint(header.chunk);
  return out;
}

Bytes encode_trailer(const Trailer& trailer) {
  Bytes out;
  try {
    cbor::Encoder e(out);
    e.map(7);
    e.key("plain_bytes");
    e.uint(trailer.plain_bytes);
    e.key("plain_sha256");
    e.bytes(trailer.plain_sha256);
    e.key("space_id");
    e.text(trailer.space_id);
    e.key("space_name");
    if (trailer.space_name) {
      e.text(*trailer.space_name);
    } else {
      // A missing name is written as null instead of being left out, so the map has seven entries
      // either way.
      e.null();
    }
    e.key("created_at");
    e.text(trailer.created_at);
    e.key("app_version");
    e.text(trailer.app_version);
    e.key("user_version");
    e.int64(trailer.user_version);
  } catch (const std::bad_alloc&) {
    panic("CBOR 编码进内存 Vec 无失败路径");
  }
  return out;
}

// Checks the form, not the meaning: v and the lengths of key_check and salt are handed on as read.
Header decode_header(std::span<const uint8_t> bytes) {
  cbor::Decoder d(bytes);
  Header h;
  const uint64_t seen = read_fields(d, kHeaderFields, [&](size_t field) {
    switch (field) {
      case 0: h.v = read_unsigned(d); break;
      case 1: h.key_check = read_byte_string(d); break;
      case 2: h.salt = read_byte_string(d); break;
      case 3:
        // read_u32 belongs to the lenient shared decoder, so the strict head check has to come
        // first.
        plain_head(d);
        h.chunk = cbor::read_u32(d);
        break;
    }
  });
  require_fields(seen, kHeaderFields, 0);
  return h;
}

Trailer decode_trailer(std::span<const uint8_t> bytes) {
  cbor::Decoder d(bytes);
  Trailer t;
  const uint64_t seen = read_fields(d, kTrailerFields, [&](size_t field) {
    switch (field) {
      case 0: t.plain_bytes = read_unsigned(d); break;
      case 1: t.plain_sha256 = read_byte_string(d); break;
      case 2: t.space_id = read_text(d); break;
      // A null and an absent space_name both end as an empty optional.
      case 3: {
        // null is the one simple value allowed here; undefined falls through to the text read,
        // which refuses it.
        cbor::Head h = plain_head(d);
        if (h.is_simple(22)) {
          d.pull();
          t.space_name.reset();
        } else {
          t.space_name = read_text(d);
        }
        break;
      }
      case 4: t.created_at = read_text(d); break;
      case 5: t.app_version = read_text(d); break;
      case 6:
        plain_head(d);
        t.user_version = d.read_i64();
        break;
    }
  });
  require_fields(seen, kTrailerFields, kSpaceNameBit);
  return t;
}

std::string decode_fault_text(const cbor::DecodeError& fault) {
  using Kind = cbor::DecodeError::Kind;
  switch (fault.kind()) {
    case Kind::Semantic: return fault.text();
    case Kind::Io: return "unexpected end of input";
    // Offset 0 is also what appears when the decoder gave no position.
    case Kind::Syntax: return fmt::format("malformed CBOR at offset {}", fault.offset().value_or(0));
    case Kind::RecursionLimitExceeded: return "nesting too deep";
  }
  return fault.what();
}

}  // namespace qv::backup
