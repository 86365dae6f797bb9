// The CBOR codec of every message between devices, relay frames, backup files and associated data.
//
// Writing: one fixed layout per message. Every head takes its shortest form, every length is
// definite, records are maps keyed by field name in declaration order, no tags are written. The
// Encoder appends to a byte vector the caller owns; writing into memory has no failure path.
//
// Reading: one streaming Decoder per message, lenient in what it accepts:
//   - heads need not be shortest (18 05 reads as 5, F8 14 as false);
//   - names (field keys, variant names) may be text or byte strings of definite length of at most
//     4096 bytes, compared byte for byte;
//   - tags are skipped in front of records, names and field values, and read as big numbers
//     (tag 2 or 3) where an integer is due;
//   - strings may be indefinite (segments, themselves possibly indefinite, joined in a loop);
//   - records are maps in any order, unknown keys are skipped with their (well-formed) value,
//     a field given twice and a missing required field are refused;
//   - struct variant bodies may also be arrays of the fields in declaration order.
// Every map and array it descends into, an enum, and every tag inside a skipped value takes one
// level of a budget of 256; a declared count is never trusted for allocation. A failure ends the read with one DecodeError (thrown); nothing of
// a partly read message is kept. The decoder reads one item from the start of its input and never
// looks at what follows unless asked (at_end()).
//
// Names are compared in place, as views into the input: the input outlives the Decoder, so no
// scratch copy is needed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::cbor {

// 128-bit integers for big numbers (a GCC and Clang extension; -Wpedantic is told so).
__extension__ typedef unsigned __int128 U128;

enum class Major : uint8_t { Unsigned = 0, Negative = 1, Bytes = 2, Text = 3, Array = 4, Map = 5, Tag = 6, Simple = 7 };

// ---------------------------------------------------------------------------------------------
// Writing

class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  // One head in its shortest form: 0-23 inline, then 1, 2, 4 or 8 big-endian argument bytes.
  void push(Major major, uint64_t argument);

  void uint(uint64_t value) { push(Major::Unsigned, value); }
  // Major type 0 for 0 and above, major type 1 with -1-v below 0.
  void int64(int64_t value);
  void text(std::string_view value);
  void bytes(std::span<const uint8_t> value);
  void array(uint64_t count) { push(Major::Array, count); }
  void map(uint64_t entries) { push(Major::Map, entries); }
  void boolean(bool value);
  void null();
  // The shortest of half, single and double precision that converts back to exactly the same
  // double. NaN is written as the half NaN F9 7E 00.
  void float64(double value);

  // Enums are tagged by variant name: a unit variant is its bare name; a struct variant is a map of
  // one entry, the name, then its fields as a record of field_count entries.
  void unit_variant(std::string_view name) { text(name); }
  void struct_variant(std::string_view name, uint64_t field_count);
  // A record field's key (the field name as a text string); its value follows.
  void key(std::string_view name) { text(name); }

  std::vector<uint8_t>& out() { return out_; }

 private:
  std::vector<uint8_t>& out_;
};

// ---------------------------------------------------------------------------------------------
// Errors

class DecodeError : public std::exception {
 public:
  enum class Kind { Io, Syntax, Semantic, RecursionLimitExceeded };

  static DecodeError io() { return DecodeError(Kind::Io, std::nullopt, "failed to fill whole buffer"); }
  static DecodeError syntax(size_t offset) { return DecodeError(Kind::Syntax, offset, {}); }
  static DecodeError semantic(std::string text, std::optional<size_t> offset = std::nullopt) {
    return DecodeError(Kind::Semantic, offset, std::move(text));
  }
  static DecodeError recursion_limit() { return DecodeError(Kind::RecursionLimitExceeded, std::nullopt, {}); }

  Kind kind() const { return kind_; }
  // Syntax: where the offending head began. Semantic: only where the text names a position.
  std::optional<size_t> offset() const { return offset_; }
  // Semantic: the refusal text ("missing field `hlc`"); Io: the input error; otherwise empty.
  const std::string& text() const { return text_; }
  // The kind's name and what it carries, e.g. "Syntax(offset 12)", "Semantic(missing field `a`)".
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  DecodeError(Kind kind, std::optional<size_t> offset, std::string text);
  Kind kind_;
  std::optional<size_t> offset_;
  std::string text_;
  std::string description_;
};

// ---------------------------------------------------------------------------------------------
// Reading

// One head as read. For Simple, `argument` is the simple number (info 0-24) or the raw float bits
// (info 25, 26, 27); info 31 is a break.
struct Head {
  Major major = Major::Unsigned;
  uint8_t info = 0;       // the additional information, 0-27 or 31
  uint64_t argument = 0;  // 0 for indefinite heads and breaks
  size_t offset = 0;      // where the head began in the input

  bool indefinite() const { return info == 31; }
  bool is_break() const { return major == Major::Simple && info == 31; }
  bool is_float() const { return major == Major::Simple && info >= 25 && info <= 27; }
  bool is_simple(uint64_t number) const { return major == Major::Simple && info <= 24 && argument == number; }
  double float_value() const;  // REQUIRES: is_float()
};

// A non-owning reference to a callable, so that the record and list walkers stay out of the header.
template <class Sig>
class FnRef;
template <class R, class... Args>
class FnRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, Args...>)
  FnRef(F&& f)  // NOLINT: implicit by design, like std::function_ref
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

// An integer as the integer rules read it, up to 128 bits of magnitude: the value is n when not
// negative, -1-n when negative (major type 1 and tag 3 carry n).
struct BigInt {
  bool negative = false;
  U128 n = 0;
};

// How a record field may be missing. Required: never. Optional: may be left out of the map form
// (reads as nothing); in the array form it must hold its place (null for nothing). Defaulted: may
// be left out of the map form, and the array form may end before it. The caller sets defaults.
enum class Presence : uint8_t { Required, Optional, Defaulted };

struct Field {
  std::string_view name;
  Presence presence = Presence::Required;
};

// Bit i set: field i was read.
using FieldsSeen = uint64_t;

class Decoder {
 public:
  static constexpr int kDepthBudget = 256;
  static constexpr size_t kNameLimit = 4096;
  // A definite list reserves room for at most this many bytes of elements up front.
  static constexpr size_t kListReserveBytes = size_t{1} << 20;
  // A byte field read from an array reserves at most this many bytes up front.
  static constexpr size_t kByteArrayReserve = 4096;

  explicit Decoder(std::span<const uint8_t> input) : input_(input) {}
  // The input must outlive the decoder.
  explicit Decoder(std::vector<uint8_t>&&) = delete;

  // --- heads -----------------------------------------------------------------------------
  // The pending head if one was given back, else the next head of the input. Io at the end of
  // the input, Syntax on a malformed head (info 28-30, or 31 under major types 0, 1 and 6).
  Head pull();
  // Gives one head back; the next pull returns it. Only one may be pending.
  void push(const Head& head);
  // pull(), passing over any tags in front of the item.
  Head pull_skipping_tags();
  // Bytes consumed so far (a pending head counts as not consumed).
  size_t offset() const { return pending_ ? pending_->offset : pos_; }
  // True when the item read so far ends exactly at the end of the input.
  bool at_end() const { return !pending_ && pos_ == input_.size(); }

  // --- nesting budget ----------------------------------------------------------------------
  // Takes one level, or fails with RecursionLimitExceeded when none is left.
  void enter();
  void leave() { ++budget_; }
  class Level {
   public:
    explicit Level(Decoder& d) : d_(d) { d_.enter(); }
    ~Level() { d_.leave(); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Decoder& d_;
  };

  // --- field values by kind ----------------------------------------------------------------
  // Tags skipped; a text string of any length, definite or indefinite, valid UTF-8. Else "string".
  std::string read_text();
  // Tags skipped; a byte string (segments joined), or an array of integers 0-255 (one level; at most
  // 4096 bytes reserved ahead). Else "byte buffer".
  std::vector<uint8_t> read_bytes();
  // The integer rules: tags other than 2 and 3 skipped; an integer head, or a big number (tag 2 or
  // 3 over a byte string of at most 16 significant bytes). Else "integer".
  BigInt read_integer();
  uint64_t read_u64();
  uint32_t read_u32();
  uint16_t read_u16();
  uint8_t read_u8();
  int64_t read_i64();
  // Tags skipped; false or true only, else the Semantic "expected bool" at the head's offset.
  bool read_bool();
  // An optional field's first step: a null or undefined head (tags not skipped) is consumed and
  // true returned; anything else is given back and false returned.
  bool take_absent();
  // The name rule: tags skipped; a text or byte string of definite length of at most 4096 bytes,
  // text valid UTF-8. Else "str or bytes". The view points into the input.
  std::string_view read_name();
  // Reads one well-formed item of any kind and drops it (the value of a key that names no field).
  void skip_value();

  // --- records, enums, lists, maps ---------------------------------------------------------
  // A plain record: tags skipped, then a map (definite or indefinite; anything else fails
  // expecting "map"). For each key naming a field, read_field(index) reads its value; keys naming
  // no field are skipped (and may repeat); a field given twice fails with "duplicate field `{}`";
  // afterwards the first missing required field fails with "missing field `{}`". The map takes
  // one level. REQUIRES: at most 64 fields.
  template <class F>
  FieldsSeen read_record(std::span<const Field> fields, F&& read_field) {
    return read_record_impl(fields, FnRef<void(size_t)>(read_field));
  }

  // A struct variant's body, from the next head (tags not skipped): a map as in read_record, or an
  // array holding the fields in declaration order (surplus elements are not read). Any other
  // item fails expecting "struct variant {enum_name}::{variant}".
  template <class F>
  FieldsSeen read_variant_body(std::string_view enum_name, std::string_view variant,
                               std::span<const Field> fields, F&& read_field) {
    return read_variant_body_impl(enum_name, variant, fields, FnRef<void(size_t)>(read_field));
  }

  // An externally tagged enum (a message's top level, or an enum field): tags skipped, then a text
  // head (the bare form: the name, and for a struct variant its body in the item after it) or a
  // map of exactly one entry (the name, then the body). Takes one level around on_variant(index),
  // which reads the body of a struct variant (read_variant_body) and nothing for a unit variant:
  // in the map form a unit variant's value is then left unread, like bytes after the message.
  // An unknown name fails with "unknown variant `{}`, expected {}".
  template <class F>
  size_t read_enum(std::span<const std::string_view> names, F&& on_variant) {
    return read_enum_impl(names, FnRef<void(size_t)>(on_variant));
  }

  // A text enum value inside a record or body (an enum of unit variants only): read as read_enum,
  // except that the value under the key of the one-entry map form is read and dropped by the
  // skipping rule, so the reading of the enclosing record stays in step.
  size_t read_text_enum(std::span<const std::string_view> names);

  // A list: tags skipped; an array (definite or indefinite, one level) whose elements are read by
  // read_element() one after another, or a byte string whose bytes are handed to read_element()
  // as unsigned integers (so an empty byte string is an empty list). Else "array".
  // reserve(count) is told the declared count of a definite array, capped at the bytes left in the
  // input, before any element is read.
  void read_list(FnRef<void(size_t)> reserve, FnRef<void()> read_element);

  // A list of T with storage reserved for at most kListReserveBytes worth of elements up front.
  template <class T, class F>
  std::vector<T> read_list_of(F&& read_element) {
    std::vector<T> out;
    read_list([&](size_t declared) { out.reserve(std::min(declared, kListReserveBytes / sizeof(T))); },
              [&] { out.push_back(read_element()); });
    return out;
  }

  // A dictionary: tags skipped; a map (definite or indefinite, one level); read_entry() reads one
  // key and its value per entry. Else "map".
  void read_map(FnRef<void()> read_entry);

  // --- building blocks for readers of values the rules above do not cover --------------------
  // After pulling an array or map head: true while another element (or entry) follows. Counts
  // down a definite container; consumes an indefinite one's break.
  bool next_item(const Head& container, uint64_t& remaining);
  // The whole content of a string item whose head was just pulled, segments joined.
  std::string string_value(const Head& head);
  // After pulling a tag 2 or 3: a definite byte string of at most 16 bytes read as a big number;
  // any other head is given back and nothing returned.
  std::optional<BigInt> short_bignum_after(const Head& tag);
  // Input bytes not yet consumed: an upper bound on the items a declared count can really hold.
  size_t bytes_left() const { return input_.size() - offset(); }
  // Fails with "invalid type: {}, expected {}", describing found by its head.
  [[noreturn]] void fail_invalid_type(const Head& found, std::string_view expected);

 private:
  // The next `length` content bytes of the string whose head was just pulled; Io when the input
  // holds fewer (so a declared length is never trusted for allocation).
  std::span<const uint8_t> content(uint64_t length);
  // A string item of any length, definite or indefinite, piece by piece into sink; text pieces are
  // checked as UTF-8 (Syntax at the piece's head).
  void read_string(const Head& head, FnRef<void(std::span<const uint8_t>)> sink);
  BigInt bignum_bytes(const Head& tag);
  FieldsSeen read_map_fields(const Head& map, std::span<const Field> fields, FnRef<void(size_t)> read_field);
  FieldsSeen read_record_impl(std::span<const Field> fields, FnRef<void(size_t)> read_field);
  FieldsSeen read_variant_body_impl(std::string_view enum_name, std::string_view variant,
                                    std::span<const Field> fields, FnRef<void(size_t)> read_field);
  size_t read_enum_impl(std::span<const std::string_view> names, FnRef<void(size_t)> on_variant);
  size_t read_variant_name(std::span<const std::string_view> names);
  [[noreturn]] void fail_struct_body(const Head& found, std::string_view descriptor);

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
  std::optional<Head> pending_;
  int budget_ = kDepthBudget;
};

// Reads the next item as an unsigned 32-bit integer by the integer rules (backup headers).
uint32_t read_u32(Decoder& d);

// The decoder's description of the item a head starts ("integer `5`", "map", "string", ...), as
// used in "invalid type: {}, expected {}".
std::string describe_head(const Head& head);

// Decimal text of a 128-bit magnitude.
std::string u128_text(U128 n);

}  // namespace qv::cbor
