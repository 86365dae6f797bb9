// One description per message type, one writer and one reader for all of them.
//
// Every relay frame, peer message, pairing message and LAN frame is an externally tagged enum of
// variants, or a plain record, whose fields follow the CBOR value rules by their C++ type. A type
// describes itself once:
//
//   struct Ack {
//     static constexpr std::string_view kName = "Ack";
//     uint64_t n = 0;
//     template <class S, class V> static void each(S& s, V&& v) { v("n", s.n); }
//   };
//
// each() names the fields in declaration order (the written order and the array form's order),
// with an optional Policy. A variant without fields that travels as its bare name sets
// `static constexpr bool kUnit = true`; one without fields that still has a body (written {} )
// simply names none.
//
// Values by member type:
//   std::string            text (reader: tags skipped, definite or indefinite, valid UTF-8)
//   Bytes                  byte string (reader also takes an array of integers 0-255)
//   uint64_t / uint32_t / uint16_t / int64_t / bool    the integer and boolean rules
//   a text enum E          its variant's name (text_enum_names(E) found by lookup)
//   std::vector<T>         array (reader: an empty byte string is an empty list)
//   std::optional<T>       null when absent, or left out by Policy::OmitAbsent
//   std::map<text, i64>    a map in ascending byte order of its keys (any text key when read)
//   a described record     a map of its fields (map form only when read)
//   a type with a ValueRule its own rule (the op record's lives with the peer sync frame)
//
// Writing appends straight into the caller's vector in one pass; reading goes through
// cbor::Decoder and throws cbor::DecodeError (callers that drop reasons catch it whole).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "oplog/cbor.h"

namespace qv::sync::codec {

using Bytes = std::vector<uint8_t>;

// How a field may be missing, on both sides.
enum class Policy : uint8_t {
  Required,    // always written; refused when missing
  Nullable,    // optional<T>: written as null when absent; may be missing from a map, holds its
               // place in an array
  OmitAbsent,  // optional<T>: left out when absent; may be missing anywhere (also at an array's end)
  OmitEmpty,   // vector<T>: left out when empty; reads as empty when missing
  Defaulted,   // always written; reads as its default when missing
};

// The description of T: by default its own kName and each(); a type that cannot carry them (one
// shared with other layers) gets a specialization beside its wire format.
template <class T>
struct Schema;
template <class T>
  requires requires { T::kName; }
struct Schema<T> {
  static constexpr std::string_view kName = T::kName;
  template <class S, class V>
  static void each(S& s, V&& v) { T::each(s, std::forward<V>(v)); }
};

template <class T>
concept Described = requires { Schema<T>::kName; };

template <class T>
concept UnitVariant = requires { T::kUnit; };

// A value rule that a message family adds for a type of its own: static write(Encoder&, const T&)
// and read(Decoder&, T&). Specialize it before the first message that uses the type.
template <class T>
struct ValueRule;

template <class T>
concept HasValueRule = requires(cbor::Encoder& e, cbor::Decoder& d, T& v) {
  ValueRule<T>::write(e, v);
  ValueRule<T>::read(d, v);
};

template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) { text_enum_names(e); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Field tables

namespace detail {

inline cbor::Presence presence_of(Policy p) {
  switch (p) {
    case Policy::Required: return cbor::Presence::Required;
    case Policy::Nullable: return cbor::Presence::Optional;
    default: return cbor::Presence::Defaulted;
  }
}

// The longest record has 14 fields.
inline constexpr size_t kMaxFields = 16;

struct FieldTable {
  std::array<cbor::Field, kMaxFields> storage{};
  size_t count = 0;
  std::span<const cbor::Field> fields() const { return {storage.data(), count}; }
};

}  // namespace detail

// The fields of a described type, in declaration order, as the record reader wants them.
template <Described T>
std::span<const cbor::Field> field_table() {
  static const detail::FieldTable table = [] {
    detail::FieldTable t;
    T probe{};
    Schema<T>::each(probe, [&](std::string_view name, auto&, Policy p = Policy::Required) {
      t.storage.at(t.count++) = cbor::Field{name, detail::presence_of(p)};
    });
    return t;
  }();
  return table.fields();
}

// ---------------------------------------------------------------------------------------------
// Writing

template <class T>
void write_value(cbor::Encoder& e, const T& v);

namespace detail {

template <class T>
bool is_written(const T& v, Policy p) {
  if constexpr (IsOptional<T>::value) {
    if (p == Policy::OmitAbsent) return v.has_value();
  }
  if constexpr (IsVector<T>::value) {
    if (p == Policy::OmitEmpty) return !v.empty();
  }
  return true;
}

}  // namespace detail

// A record's map: the written fields' count, then each key and value in declaration order.
template <Described T>
void write_fields(cbor::Encoder& e, const T& s) {
  uint64_t count = 0;
  Schema<T>::each(s, [&](std::string_view, const auto& v, Policy p = Policy::Required) { count += detail::is_written(v, p); });
  e.map(count);
  Schema<T>::each(s, [&](std::string_view name, const auto& v, Policy p = Policy::Required) {
    if (!detail::is_written(v, p)) return;
    e.key(name);
    write_value(e, v);
  });
}

template <class T>
void write_value(cbor::Encoder& e, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    e.text(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    e.bytes(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    e.boolean(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    e.int64(v);
  } else if constexpr (std::is_unsigned_v<T>) {
    e.uint(v);
  } else if constexpr (TextEnum<T>) {
    e.text(text_enum_names(v)[static_cast<size_t>(v)]);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write_value(e, *v);
    } else {
      e.null();
    }
  } else if constexpr (IsVector<T>::value) {
    e.array(v.size());
    for (const auto& element : v) write_value(e, element);
  } else if constexpr (std::is_same_v<T, std::map<std::string, int64_t>>) {
    // std::string orders by unsigned byte values, shorter prefix first: the byte order written.
    e.map(v.size());
    for (const auto& [key, value] : v) {
      e.text(key);
      e.int64(value);
    }
  } else if constexpr (HasValueRule<T>) {
    ValueRule<T>::write(e, v);
  } else {
    static_assert(Described<T>, "no CBOR value rule for this type");
    write_fields(e, v);
  }
}

// One variant of an enum: its bare name for a unit variant, else {name: fields}.
template <Described T>
void write_variant(cbor::Encoder& e, const T& v) {
  if constexpr (UnitVariant<T>) {
    e.unit_variant(Schema<T>::kName);
  } else {
    e.map(1);
    e.text(Schema<T>::kName);
    write_fields(e, v);
  }
}

template <class... Ts>
void write_enum(cbor::Encoder& e, const std::variant<Ts...>& v) {
  std::visit([&](const auto& alt) { write_variant(e, alt); }, v);
}

template <class V>
Bytes encode_enum(const V& v) {
  Bytes out;
  cbor::Encoder e(out);
  write_enum(e, v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

template <class T>
void read_value(cbor::Decoder& d, T& out);

// A record in map form only.
template <Described T>
T read_record(cbor::Decoder& d) {
  T out{};
  d.read_record(field_table<T>(), [&](size_t index) {
    size_t i = 0;
    Schema<T>::each(out, [&](std::string_view, auto& v, Policy = Policy::Required) {
      if (i++ == index) read_value(d, v);
    });
  });
  return out;
}

template <class T>
void read_value(cbor::Decoder& d, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = d.read_text();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    out = d.read_bytes();
  } else if constexpr (std::is_same_v<T, bool>) {
    out = d.read_bool();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out = d.read_i64();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    out = d.read_u64();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    out = d.read_u32();
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    out = d.read_u16();
  } else if constexpr (TextEnum<T>) {
    out = static_cast<T>(d.read_text_enum(text_enum_names(T{})));
  } else if constexpr (IsOptional<T>::value) {
    // The first head decides, tags not passed over: a tag in front of null reaches the inner
    // rule, which refuses the null.
    if (d.take_absent()) {
      out.reset();
    } else {
      out.emplace();
      read_value(d, *out);
    }
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    out = d.read_list_of<E>([&] {
      E element{};
      read_value(d, element);
      return element;
    });
  } else if constexpr (std::is_same_v<T, std::map<std::string, int64_t>>) {
    out.clear();
    d.read_map([&] {
      std::string key = d.read_text();
      out[std::move(key)] = d.read_i64();  // a repeated key keeps its later value
    });
  } else if constexpr (HasValueRule<T>) {
    ValueRule<T>::read(d, out);
  } else {
    static_assert(Described<T>, "no CBOR value rule for this type");
    out = read_record<T>(d);
  }
}

// A struct variant's body, map or array form, from the next head.
template <Described T>
T read_body(cbor::Decoder& d, std::string_view enum_name) {
  T out{};
  if constexpr (!UnitVariant<T>) {
    d.read_variant_body(enum_name, Schema<T>::kName, field_table<T>(), [&](size_t index) {
      size_t i = 0;
      Schema<T>::each(out, [&](std::string_view, auto& v, Policy = Policy::Required) {
        if (i++ == index) read_value(d, v);
      });
    });
  }
  return out;
}

// The variant names of an enum, in declaration order: the name reader's table.
template <class V>
struct Variants;
template <class... Ts>
struct Variants<std::variant<Ts...>> {
  static constexpr std::array<std::string_view, sizeof...(Ts)> kNames = {Schema<Ts>::kName...};

  // The body of variant `index` (nothing is read for a unit variant).
  static std::variant<Ts...> read_body_of(cbor::Decoder& d, std::string_view enum_name, size_t index) {
    using Reader = std::variant<Ts...> (*)(cbor::Decoder&, std::string_view);
    static constexpr Reader kReaders[] = {
        [](cbor::Decoder& dd, std::string_view en) -> std::variant<Ts...> { return read_body<Ts>(dd, en); }...};
    return kReaders[index](d, enum_name);
  }
};

// One enum value: envelope (tags skipped; a bare text name, or a one-entry map), then the body of
// the named variant. The envelope takes one level of the nesting budget.
template <class V>
V read_enum(cbor::Decoder& d, std::string_view enum_name) {
  std::optional<V> out;
  d.read_enum(Variants<V>::kNames, [&](size_t index) { out = Variants<V>::read_body_of(d, enum_name, index); });
  return std::move(*out);
}

}  // namespace qv::sync::codec
