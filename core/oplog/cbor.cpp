/*
 * Writes values as CBOR with the shortest head that fits, and reads CBOR back into fields,
 * records, enums, lists and maps whose shape the caller describes. Decoding goes head by head:
 * pull takes the next one, and push gives a single head back for the following reader. Content can
 * be read only when no head is pending. Containers are walked with next_item, which covers counted
 * and indefinite lengths alike, and nesting draws on a budget that ends in a recursion error. Bad
 * input throws DecodeError, while misuse by the calling code panics.
 */
#include "oplog/cbor.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/util/text.h"

namespace qv::cbor {

namespace {

constexpr uint64_t kTagPositiveBignum = 2;
constexpr uint64_t kTagNegativeBignum = 3;
// Sixteen bytes fill a U128 exactly, so no larger magnitude can be held.
constexpr size_t kBignumBytes = 16;
constexpr U128 kU64Max = std::numeric_limits<uint64_t>::max();
constexpr U128 kI64Max = static_cast<U128>(std::numeric_limits<int64_t>::max());

bool is_bignum_tag(const Head& h) {
  return h.major == Major::Tag && (h.argument == kTagPositiveBignum || h.argument == kTagNegativeBignum);
}

std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Expects at most 16 bytes, as more would shift the high ones out. The bytes 01 00 give 256, and
// an empty span gives 0.
U128 big_endian_value(std::span<const uint8_t> bytes) {
  U128 n = 0;
  for (uint8_t b : bytes) n = n << 8 | b;
  return n;
}

// A negative BigInt stores n for the value -1 - n, as CBOR does: {true, 0} is -1 and {true, 9} is
// -10.
std::string signed_text(const BigInt& v) {
  if (!v.negative) return u128_text(v.n);
  if (v.n == ~U128{0}) return "-340282366920938463463374607431768211456";  // -2^128: n + 1 would wrap
  return "-" + u128_text(v.n + 1);
}

// The half-precision form of value when it holds value exactly.
std::optional<uint16_t> exact_half(double value) {
  const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  if (std::isinf(value)) return static_cast<uint16_t>(sign | 0x7C00);
  // Negative zero also compares equal to 0, and returning sign keeps it apart as 0x8000.
  if (value == 0) return sign;
  const double a = std::fabs(value);
  // 65504 is the largest finite half and 2^-24 the smallest subnormal; nothing outside these
  // bounds can be exact.
  if (a > 65504.0 || a < 0x1p-24) return std::nullopt;
  int e = 0;
  // frexp gives a fraction in [0.5, 1), so its exponent is one higher than that of the 1.f form
  // used here.
  std::frexp(a, &e);
  const int exponent = e - 1;  // a = 1.f * 2^exponent
  if (exponent < -14) {        // subnormal: a = m * 2^-24
    const double m = std::ldexp(a, 24);
    if (m != std::trunc(m)) return std::nullopt;
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(m));
  }
  // Scales the value so that its 11 significant bits become an integer; a remaining fraction means
  // the half would lose precision. For 1.5 the exponent is 0 and m is 1536, which gives 15 << 10 |
  // 512 = 0x3E00. 0.1 leaves a fraction and is refused.
  const double m = std::ldexp(a, 10 - exponent);  // 1024 <= m < 2048
  if (m != std::trunc(m)) return std::nullopt;
  return static_cast<uint16_t>(sign | (exponent + 15) << 10 | (static_cast<int>(m) - 1024));
}

// The inverse of exact_half. 0x3E00 has exponent 15 and mantissa 512, so it yields 1536 * 2^-10 =
// 1.5. Exponent 0 has no implicit leading bit, and exponent 31 means infinity or NaN.
double half_value(uint16_t bits) {
  const int exponent = bits >> 10 & 31;
  const int mantissa = bits & 1023;
  double v;
  if (exponent == 0) {
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  } else {
    v = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return bits & 0x8000 ? -v : v;
}

using util::lossy_utf8;

// The wording depends on the count: one name stands alone, two are joined by "or", and three or
// more become "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

[[noreturn]] void fail(std::string text) { throw DecodeError::semantic(std::move(text)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoder

void Encoder::push(Major major, uint64_t argument) {
  // The major type fills the top three bits. An argument below 24 sits in the low five; otherwise
  // these hold 24 to 27, announcing 1, 2, 4 or 8 bytes that follow, most significant first.
  // Unsigned 23 is the single byte 17 in hex, 24 is 18 18, and 300 is 19 01 2C.
  const auto initial = static_cast<uint8_t>(static_cast<uint8_t>(major) << 5);
  int width;
  if (argument < 24) {
    out_.push_back(static_cast<uint8_t>(initial | argument));
    return;
  } else if (argument <= 0xFF) {
    out_.push_back(initial | 24), width = 1;
  } else if (argument <= 0xFFFF) {
    out_.push_back(initial | 25), width = 2;
  } else if (argument <= 0xFFFFFFFF) {
    out_.push_back(initial | 26), width = 4;
  } else {
    out_.push_back(initial | 27), width = 8;
  }
  for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(argument >> (8 * i)));
}

void Encoder::int64(int64_t value) {
  if (value >= 0) {
    push(Major::Unsigned, static_cast<uint64_t>(value));
  } else {
    // Complementing the two's complement bits yields -1 - v without signed overflow: -10 becomes
    // 9, and the smallest int64 becomes 2^63 - 1.
    push(Major::Negative, ~static_cast<uint64_t>(value));  // -1 - v
  }
}

void Encoder::text(std::string_view value) {
  // The head counts bytes, not characters. The text has to be UTF-8 already, since read_string
  // refuses anything else.
  push(Major::Text, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void Encoder::bytes(std::span<const uint8_t> value) {
  push(Major::Bytes, value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void Encoder::boolean(bool value) { out_.push_back(value ? 0xF5 : 0xF4); }

void Encoder::null() { out_.push_back(0xF6); }

// Picks the narrowest of half, single and double that holds the value exactly: 1.5 takes 2 bytes
// after the initial one, 100000.0 takes 4, and 0.1 takes 8.
void Encoder::float64(double value) {
  auto put = [&](uint8_t initial, uint64_t bits, int width) {
    out_.push_back(initial);
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  };
  // NaN must be handled first, because the range comparisons in exact_half are all false for it.
  // Every NaN is written as the same two bytes, without its sign or payload.
  if (std::isnan(value)) return put(0xF9, 0x7E00, 2);
  if (auto half = exact_half(value)) return put(0xF9, *half, 2);
  // Casting a double beyond float's range is undefined, so the range is tested before the cast.
  // Infinities never get here, as they have an exact half form.
  if (std::fabs(value) <= std::numeric_limits<float>::max()) {
    const auto single = static_cast<float>(value);
    if (static_cast<double>(single) == value) return put(0xFA, std::bit_cast<uint32_t>(single), 4);
  }
  put(0xFB, std::bit_cast<uint64_t>(value), 8);
}

void Encoder::struct_variant(std::string_view name, uint64_t field_count) {
  // The variant is a map of one entry, from its name to a map of its fields. Only the heads and
  // the name are written here; the caller must follow with exactly field_count names and values.
  map(1);
  text(name);
  map(field_count);
}

// ---------------------------------------------------------------------------------------------
// Errors and descriptions

DecodeError::DecodeError(Kind kind, std::optional<size_t> offset, std::string text)
    : kind_(kind), offset_(offset), text_(std::move(text)) {
  switch (kind_) {
    case Kind::Io: description_ = fmt::format("Io({})", text_); break;
    case Kind::Syntax: description_ = fmt::format("Syntax(offset {})", offset_.value_or(0)); break;
    case Kind::Semantic:
      description_ = offset_ ? fmt::format("Semantic(offset {}, {})", *offset_, text_)
                             : fmt::format("Semantic({})", text_);
      break;
    case Kind::RecursionLimitExceeded: description_ = "RecursionLimitExceeded"; break;
  }
}

double Head::float_value() const {
  // info tells the width the argument was read with, and the default branch takes it as a double.
  // It is meaningful only for a head that is_float accepts.
  switch (info) {
    case 25: return half_value(static_cast<uint16_t>(argument));
    case 26: return std::bit_cast<float>(static_cast<uint32_t>(argument));
    default: return std::bit_cast<double>(argument);
  }
}

std::string u128_text(U128 n) {
  // The loop below would produce an empty string for zero.
  if (n == 0) return "0";
  std::string out;
  while (n) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return out;
}

std::string describe_head(const Head& h) {
  switch (h.major) {
    case Major::Unsigned: return fmt::format("integer `{}`", h.argument);
    // The argument is widened into a BigInt, so even 2^64 - 1 prints correctly as
    // -18446744073709551616.
    case Major::Negative: return fmt::format("integer `{}`", signed_text(BigInt{true, h.argument}));
    case Major::Bytes: return "bytes";
    case Major::Text: return "string";
    case Major::Array: return "sequence";
    case Major::Map: return "map";
    case Major::Tag: return "tag";
    case Major::Simple: break;
  }
  if (h.is_float()) return fmt::format("floating point `{}`", h.float_value());
  if (h.is_break()) return "break";
  if (h.is_simple(20)) return "boolean `false`";
  if (h.is_simple(21)) return "boolean `true`";
  if (h.is_simple(22)) return "null";
  if (h.is_simple(23)) return "undefined";
  return "simple";
}

// ---------------------------------------------------------------------------------------------
// Decoder: heads and content

Head Decoder::pull() {
  // A head given back is returned as it was, with its original offset, and the input position does
  // not move.
  if (pending_) {
    Head h = *pending_;
    pending_.reset();
    return h;
  }
  if (pos_ >= input_.size()) throw DecodeError::io();
  Head h;
  h.offset = pos_;
  const uint8_t initial = input_[pos_++];
  h.major = static_cast<Major>(initial >> 5);
  h.info = initial & 31;
  if (h.info < 24) {
    h.argument = h.info;
  } else if (h.info <= 27) {
    // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 argument bytes. A head cut off by the end of the
    // input is an Io error, checked before any of these bytes is read.
    const size_t width = size_t{1} << (h.info - 24);
    if (input_.size() - pos_ < width) throw DecodeError::io();
    for (size_t i = 0; i < width; ++i) h.argument = h.argument << 8 | input_[pos_++];
  } else if (h.info == 31) {
    // Info 31 marks an indefinite string or container, or a break under Simple. Integers and tags
    // have no such form.
    if (h.major == Major::Unsigned || h.major == Major::Negative || h.major == Major::Tag)
      throw DecodeError::syntax(h.offset);
  } else {
    throw DecodeError::syntax(h.offset);  // 28, 29, 30
  }
  return h;
}

void Decoder::push(const Head& head) {
  // There is one slot only, so a reader must consume the returned head before another is pushed.
  // Failing to do so is a mistake in the calling code, not in the input.
  if (pending_) panic("cbor: a second head was given back");
  pending_ = head;
}

// Tags are skipped in a loop, not by recursion, so a long run of them uses neither stack nor
// budget.
Head Decoder::pull_skipping_tags() {
  Head h = pull();
  while (h.major == Major::Tag) h = pull();
  return h;
}

void Decoder::enter() {
  // Tested before the decrement, so the budget cannot wrap below zero.
  if (budget_ == 0) throw DecodeError::recursion_limit();
  --budget_;
}

std::span<const uint8_t> Decoder::content(uint64_t length) {
  if (pending_) panic("cbor: string content read with a head pending");
  // Compares with the bytes left instead of adding to pos_, as a huge declared length could
  // overflow the sum. The span returned points into the input and copies nothing.
  if (length > input_.size() - pos_) throw DecodeError::io();
  auto out = input_.subspan(pos_, static_cast<size_t>(length));
  pos_ += static_cast<size_t>(length);
  return out;
}

// Hands the content to sink piece by piece: once for a definite string, once per segment for an
// indefinite one. Only text is checked for UTF-8, and each segment on its own, so a character
// split across two segments is a syntax error.
void Decoder::read_string(const Head& head, FnRef<void(std::span<const uint8_t>)> sink) {
  auto piece = [&](const Head& h) {
    auto bytes = content(h.argument);
    if (h.major == Major::Text && !util::is_valid_utf8(as_chars(bytes))) throw DecodeError::syntax(h.offset);
    sink(bytes);
  };
  if (!head.indefinite()) return piece(head);
  // Segments may themselves be indefinite strings of the same type; their breaks are counted, not
  // recursed into, so a run of nested segment heads costs no stack.
  size_t open = 1;
  while (open > 0) {
    Head seg = pull();
    // A break has major type Simple, so it must be recognised before the comparison of major types
    // would refuse it.
    if (seg.is_break()) {
      --open;
    } else if (seg.major != head.major) {
      throw DecodeError::syntax(seg.offset);
    } else if (seg.indefinite()) {
      ++open;
    } else {
      piece(seg);
    }
  }
}

std::string Decoder::string_value(const Head& head) {
  std::string out;
  read_string(head, [&](std::span<const uint8_t> b) { out.append(as_chars(b)); });
  return out;
}

// Tells whether the container has another item. The caller starts remaining at the head's
// argument; for an indefinite container it is ignored, and the next head is looked at instead. A
// break is consumed and ends the loop, while any other head is given back for the item's reader.
// In a map one item is a whole entry, so the caller reads a key and a value per call.
bool Decoder::next_item(const Head& container, uint64_t& remaining) {
  if (!container.indefinite()) {
    if (remaining == 0) return false;
    --remaining;
    return true;
  }
  Head next = pull();
  if (next.is_break()) return false;
  push(next);
  return true;
}

void Decoder::fail_invalid_type(const Head& found, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", describe_head(found), expected));
}

// ---------------------------------------------------------------------------------------------
// Decoder: field values

std::string Decoder::read_text() {
  Head h = pull_skipping_tags();
  if (h.major != Major::Text) fail_invalid_type(h, "string");
  return string_value(h);
}

std::vector<uint8_t> Decoder::read_bytes() {
  Head h = pull_skipping_tags();
  std::vector<uint8_t> out;
  if (h.major == Major::Bytes) {
    read_string(h, [&](std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
  } else if (h.major == Major::Array) {
    // A byte buffer may also come as an array of integers; read_u8 refuses an element outside 0 to
    // 255.
    Level level(*this);
    // The declared length comes from the input and may far exceed what follows, so the reservation
    // is capped and the vector grows as elements really arrive.
    if (!h.indefinite()) out.reserve(static_cast<size_t>(std::min<uint64_t>(h.argument, kByteArrayReserve)));
    uint64_t remaining = h.argument;
    while (next_item(h, remaining)) out.push_back(read_u8());
  } else {
    fail_invalid_type(h, "byte buffer");
  }
  return out;
}

// Reads the byte string behind a bignum tag that was already pulled. Leading zeros are dropped
// even across segments, so 17 bytes starting with 00 still fit, while 17 significant bytes fail.
// An empty string yields n = 0, which means -1 under the negative tag.
BigInt Decoder::bignum_bytes(const Head& tag) {
  Head h = pull();
  if (h.major != Major::Bytes) fail_invalid_type(h, "bytes");
  std::vector<uint8_t> bytes;
  read_string(h, [&](std::span<const uint8_t> b) {
    for (uint8_t byte : b) {
      if (bytes.empty() && byte == 0) continue;  // leading zeros do not count
      if (bytes.size() == kBignumBytes) fail("bigint too large");
      bytes.push_back(byte);
    }
  });
  return BigInt{tag.argument == kTagNegativeBignum, big_endian_value(bytes)};
}

// Accepts only a definite byte string of at most 16 bytes, leading zeros included. Otherwise the
// head is given back and the caller handles the tag like an ordinary one.
std::optional<BigInt> Decoder::short_bignum_after(const Head& tag) {
  Head h = pull();
  if (h.major != Major::Bytes || h.indefinite() || h.argument > kBignumBytes) {
    push(h);
    return std::nullopt;
  }
  return BigInt{tag.argument == kTagNegativeBignum, big_endian_value(content(h.argument))};
}

BigInt Decoder::read_integer() {
  // Tags other than the two bignum tags are passed over; a bignum tag has to stay, as it decides
  // the sign.
  Head h = pull();
  while (h.major == Major::Tag && !is_bignum_tag(h)) h = pull();
  if (h.major == Major::Unsigned) return BigInt{false, h.argument};
  if (h.major == Major::Negative) return BigInt{true, h.argument};
  if (h.major == Major::Tag) return bignum_bytes(h);
  fail_invalid_type(h, "integer");
}

uint64_t Decoder::read_u64() {
  BigInt v = read_integer();
  if (v.negative) fail("unexpected negative integer");
  if (v.n > kU64Max) fail("integer too large");
  return static_cast<uint64_t>(v.n);
}

namespace {
// Gives the narrow readers one range check and one wording: 300 read as u8 fails with "invalid
// value: integer `300`, expected u8".
template <class T>
T narrow_unsigned(uint64_t v, std::string_view name) {
  if (v > std::numeric_limits<T>::max()) fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
  return static_cast<T>(v);
}
}  // namespace

uint32_t Decoder::read_u32() { return narrow_unsigned<uint32_t>(read_u64(), "u32"); }
uint16_t Decoder::read_u16() { return narrow_unsigned<uint16_t>(read_u64(), "u16"); }
uint8_t Decoder::read_u8() { return narrow_unsigned<uint8_t>(read_u64(), "u8"); }

int64_t Decoder::read_i64() {
  BigInt v = read_integer();
  // One bound serves both signs, because a negative value is -1 - n: n = 2^63 - 1 gives exactly
  // the smallest int64, and the subtraction cannot overflow.
  if (v.n > kI64Max) fail("integer too large");
  const auto n = static_cast<int64_t>(v.n);
  return v.negative ? -1 - n : n;
}

bool Decoder::read_bool() {
  Head h = pull_skipping_tags();
  if (h.is_simple(20)) return false;
  if (h.is_simple(21)) return true;
  throw DecodeError::semantic("expected bool", h.offset);
}

// Consumes null or undefined and answers true. Any other head is given back, so the caller can go
// on to read the value. Tags are not skipped here, so a tagged null counts as present.
bool Decoder::take_absent() {
  Head h = pull();
  if (h.is_simple(22) || h.is_simple(23)) return true;
  push(h);
  return false;
}

std::string_view Decoder::read_name() {
  Head h = pull_skipping_tags();
  // The name is returned as a view into the input, which needs contiguous bytes; an indefinite
  // string is therefore refused, as is one longer than kNameLimit.
  if ((h.major != Major::Text && h.major != Major::Bytes) || h.indefinite() || h.argument > kNameLimit)
    fail_invalid_type(h, "str or bytes");
  std::string_view name = as_chars(content(h.argument));
  // A name sent as bytes is not checked for UTF-8, which is why read_variant_name makes it
  // printable before quoting it.
  if (h.major == Major::Text && !util::is_valid_utf8(name)) throw DecodeError::syntax(h.offset);
  return name;
}

// Consumes exactly one item with everything nested in it. Skipped data must still be well formed:
// text is checked for UTF-8, and nesting counts against the budget.
void Decoder::skip_value() {
  Head h = pull();
  switch (h.major) {
    case Major::Unsigned:
    case Major::Negative: return;
    case Major::Bytes:
    case Major::Text: return read_string(h, [](std::span<const uint8_t>) {});
    case Major::Array: {
      Level level(*this);
      uint64_t remaining = h.argument;
      while (next_item(h, remaining)) skip_value();
      return;
    }
    case Major::Map: {
      Level level(*this);
      uint64_t remaining = h.argument;
      while (next_item(h, remaining)) {
        skip_value();
        skip_value();
      }
      return;
    }
    case Major::Tag: {
      if (is_bignum_tag(h)) {
        // A short bignum is a plain value and costs no nesting level. When it is not one, the head
        // given back is what the recursive call below reads, as the content of an ordinary tag.
        if (auto v = short_bignum_after(h)) {
          if (v->negative && v->n >> 127) fail("integer too large");  // below -2^127
          return;
        }
      }
      Level level(*this);
      return skip_value();
    }
    case Major::Simple:
      // A break arrives here only where a value was due, for example after a key in an indefinite
      // map, and is reported as such.
      if (h.is_float() || h.is_simple(20) || h.is_simple(21) || h.is_simple(22) || h.is_simple(23)) return;
      fail_invalid_type(h, h.is_break() ? "non-break" : "known simple value");
  }
}

// ---------------------------------------------------------------------------------------------
// Decoder: records, variants, enums, lists, maps

FieldsSeen Decoder::read_map_fields(const Head& map, std::span<const Field> fields,
                                    FnRef<void(size_t)> read_field) {
  // FieldsSeen keeps one bit per field, so a 65th field would have no bit.
  if (fields.size() > 64) panic("cbor: a record of more than 64 fields");
  Level level(*this);
  FieldsSeen seen = 0;
  uint64_t remaining = map.argument;
  while (next_item(map, remaining)) {
    const std::string_view name = read_name();
    size_t index = 0;
    while (index < fields.size() && fields[index].name != name) ++index;
    // An unknown field is skipped with its value, so a record carrying extra fields still reads.
    // Repeats of an unknown name go unnoticed.
    if (index == fields.size()) {
      skip_value();
      continue;
    }
    const FieldsSeen bit = FieldsSeen{1} << index;
    // A repeated field is refused before its second value is read, so it cannot overwrite the
    // first.
    if (seen & bit) fail(fmt::format("duplicate field `{}`", fields[index].name));
    seen |= bit;
    read_field(index);
  }
  // Only Required fields must be present. For the others the caller learns from the returned bits
  // which were absent.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & FieldsSeen{1} << i) && fields[i].presence == Presence::Required)
      fail(fmt::format("missing field `{}`", fields[i].name));
  }
  return seen;
}

FieldsSeen Decoder::read_record_impl(std::span<const Field> fields, FnRef<void(size_t)> read_field) {
  Head h = pull_skipping_tags();
  if (h.major != Major::Map) fail_invalid_type(h, "map");
  return read_map_fields(h, fields, read_field);
}

FieldsSeen Decoder::read_variant_body_impl(std::string_view enum_name, std::string_view variant,
                                           std::span<const Field> fields, FnRef<void(size_t)> read_field) {
  const std::string descriptor = fmt::format("struct variant {}::{}", enum_name, variant);
  // Tags are not skipped before a variant's body; a tagged body ends in fail_struct_body.
  Head h = pull();
  if (h.major == Major::Map) return read_map_fields(h, fields, read_field);
  if (h.major != Major::Array) fail_struct_body(h, descriptor);

  if (fields.size() > 64) panic("cbor: a record of more than 64 fields");
  Level level(*this);
  FieldsSeen seen = 0;
  uint64_t remaining = h.argument;
  bool ended = false;
  size_t read = 0;
  // An array holds the fields by position. With three fields and two elements, a Defaulted third
  // is left unset, while a Required one fails with "invalid length 2".
  for (size_t i = 0; i < fields.size(); ++i) {
    // Once the array has ended, next_item must not be called again: the break of an indefinite
    // array is already consumed, and another call would take a head that belongs to the following
    // item.
    ended = ended || !next_item(h, remaining);
    if (ended) {
      if (fields[i].presence == Presence::Defaulted) continue;
      fail(fmt::format("invalid length {}, expected {} with {} element{}", read, descriptor, fields.size(),
                       fields.size() == 1 ? "" : "s"));
    }
    read_field(i);
    seen |= FieldsSeen{1} << i;
    ++read;
  }
  // Elements after the last field, and an indefinite array's break, are left unread.
  return seen;
}

void Decoder::fail_struct_body(const Head& h, std::string_view descriptor) {
  // The item is described as the receiving variant sees it, not as its head reads.
  std::string found;
  switch (h.major) {
    case Major::Unsigned: found = describe_head(h); break;
    case Major::Negative:
      found = describe_head(h) + (h.argument > static_cast<uint64_t>(kI64Max) ? " as i128" : "");
      // An argument above 2^63 - 1 stands for a value below the int64 range, and the text names
      // the wider type.
      break;
    case Major::Bytes:
      // The content is read although it is not shown, so a truncated string is reported as that
      // failure and not as a wrong type.
      read_string(h, [](std::span<const uint8_t>) {});
      found = "byte array";
      break;
    case Major::Text: found = "string " + util::debug_quoted(string_value(h)); break;
    case Major::Tag:
      if (is_bignum_tag(h)) {
        if (auto v = short_bignum_after(h)) {
          found = fmt::format("integer `{}` as {}", signed_text(*v), v->negative ? "i128" : "u128");
          break;
        }
      }
      // With the budget used up, this reports the recursion limit instead of the wrong type.
      enter();
      found = "enum";
      break;
    case Major::Simple:
      if (h.is_simple(22) || h.is_simple(23)) {
        found = "Option value";
      } else if (h.is_float() || h.is_simple(20) || h.is_simple(21)) {
        found = describe_head(h);
      } else {
        fail_invalid_type(h, h.is_break() ? "non-break" : "known simple value");
      }
      break;
    case Major::Array:
    case Major::Map: panic("cbor: an array or map body refused as a wrong type");
  }
  fail(fmt::format("invalid type: {}, expected {}", found, descriptor));
}

// Returns the position of the name in names, which is the variant index the callers work with.
size_t Decoder::read_variant_name(std::span<const std::string_view> names) {
  const std::string_view name = read_name();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  fail(fmt::format("unknown variant `{}`, expected {}", lossy_utf8(name), expected_variants(names)));
}

namespace {
// The enum head: a bare text (given back, to be read as the name) or a map of exactly one entry.
// Returns whether the map form was used.
bool enum_head(Decoder& d) {
  Head h = d.pull_skipping_tags();
  if (h.major == Major::Text) {
    // Giving the text back lets read_variant_name read the name the same way in both forms, since
    // in the map form the name is the next item anyway.
    d.push(h);
    return false;
  }
  // An indefinite map is refused even if it would hold a single entry.
  if (h.major == Major::Map && !h.indefinite() && h.argument == 1) return true;
  d.fail_invalid_type(h, "enum");
}
}  // namespace

size_t Decoder::read_enum_impl(std::span<const std::string_view> names, FnRef<void(size_t)> on_variant) {
  enum_head(*this);
  Level level(*this);
  const size_t variant = read_variant_name(names);
  // The callback must read the variant's body itself; nothing is skipped on its behalf.
  on_variant(variant);
  return variant;
}

size_t Decoder::read_text_enum(std::span<const std::string_view> names) {
  const bool tagged = enum_head(*this);
  Level level(*this);
  const size_t variant = read_variant_name(names);
  // In the map form the name is followed by a value, which has to be consumed to leave the decoder
  // after the whole enum. A bare text has none.
  if (tagged) skip_value();
  return variant;
}

void Decoder::read_list(FnRef<void(size_t)> reserve, FnRef<void()> read_element) {
  Head h = pull_skipping_tags();
  if (h.major == Major::Array) {
    Level level(*this);
    // Every element takes at least one byte, so the bytes left bound the real count however large
    // the declared one is.
    if (!h.indefinite()) reserve(static_cast<size_t>(std::min<uint64_t>(h.argument, bytes_left())));
    uint64_t remaining = h.argument;
    while (next_item(h, remaining)) read_element();
  } else if (h.major == Major::Bytes) {
    // Each byte is handed to the element's reader as an unsigned integer.
    std::vector<uint8_t> bytes;
    read_string(h, [&](std::span<const uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); });
    for (uint8_t b : bytes) {
      // Builds the head the byte would have as an unsigned integer, so an ordinary element reader
      // can pull it. A byte of 24 or more uses info 24; 31 used directly as info would read as
      // indefinite. The element's reader must consume this head, or the next push panics.
      push(Head{Major::Unsigned, static_cast<uint8_t>(b < 24 ? b : 24), b, h.offset});
      read_element();
    }
  } else {
    fail_invalid_type(h, "array");
  }
}

// read_entry is called once per entry and must consume both the key and the value, or the walk
// loses its alignment.
void Decoder::read_map(FnRef<void()> read_entry) {
  Head h = pull_skipping_tags();
  if (h.major != Major::Map) fail_invalid_type(h, "map");
  Level level(*this);
  uint64_t remaining = h.argument;
  while (next_item(h, remaining)) read_entry();
}

uint32_t read_u32(Decoder& d) { return d.read_u32(); }

}  // namespace qv::cbor
