// Fractional ordering keys: the text positions of tasks in a board column, of topics and of board
// columns. Byte order of two keys is their sort order; a new key is always made strictly between
// two neighbours, so moving one row rewrites only that row. There is no renumbering: repeated
// insertions into one gap make keys longer.
//
// A key is an integer part followed by a fraction. The integer part is a head letter and digits of
// the base-62 alphabet "0-9A-Za-z"; the head fixes its length: 'a' 2, 'b' 3, ... 'z' 27 for the
// non-negative integers, 'Z' 2, 'Y' 3, ... 'A' 27 for the negative ones ("a0" is zero, "Zz" the
// integer just below it). The fraction is zero or more digits and never ends in '0'. The smallest
// integer ("A" and 26 '0') is reserved: never a key by itself.
//
// key_between is deterministic: two devices that insert into the same gap while apart make equal
// keys, which is a legal state (readers order by position, then by id). Pure functions, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::frindex {

// The canonical-form check: nothing for a valid key, else the refusal text.
std::optional<std::string> validate(std::string_view key);

// A new canonical key strictly between a and b; an absent a means below everything, an absent b
// above everything. Throws qv::Error with the text of the first neighbour that fails validate, or
// when a is not below b.
std::string key_between(std::optional<std::string_view> a, std::optional<std::string_view> b);

// --- steps of key_between; REQUIRE keys (or parts of keys) that passed validate ------------------

// The total length of an integer part with this head letter.
size_t integer_length(char head);
// The integer part of a key: the prefix of the length its head fixes.
std::string_view integer_part(std::string_view key);
// The next integer; nothing above the largest ("z" and 26 'z').
std::optional<std::string> increment_integer(std::string_view integer);
// The previous integer; nothing below the smallest.
std::optional<std::string> decrement_integer(std::string_view integer);
// A fraction strictly between the digit strings a and b (a < b when b is present; an absent b is
// above every fraction). The result never ends in '0'.
std::string midpoint(std::string_view a, std::optional<std::string_view> b);

}  // namespace qv::frindex
