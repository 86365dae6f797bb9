// A JSON text in ASCII alone: every character past U+007F written as a \u escape (two for one
// outside the Basic Multilingual Plane), the same value as before.
//
// Why: the web view makes a script string of an answer. A text with any character past Latin-1 is
// converted to UTF-16 and kept, copied and sent at two bytes a character; an ASCII one stays at one
// byte, with no conversion. A long list is mostly ids, keys and times, so its answer shrinks (about
// a third for the notes of a long notebook) even though each escaped character takes six bytes.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

// REQUIRES: `json` is a JSON text whose bytes past 0x7F are UTF-8 inside strings (as the answer
// writers make them). A byte that does not start a valid UTF-8 sequence becomes \ufffd. A text
// that is ASCII already comes back as it is (the same buffer).
std::string ascii_json(std::string json);

// The same for one piece of a JSON text, appended to `out`, and the length it takes there: a writer
// that wants the ASCII form can write it at once, without a second pass over the whole text.
void append_ascii(std::string& out, std::string_view utf8);
size_t ascii_size(std::string_view utf8);

}  // namespace qv::platform
