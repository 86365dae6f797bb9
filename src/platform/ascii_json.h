// A JSON text in ASCII alone: every character past U+007F written as a \u escape (two for one
// outside the Basic Multilingual Plane), the same value as before.
//
// Why: the web view makes a script string of an answer. A text with any character past Latin-1 is
// converted to UTF-16 and kept, copied and sent at two bytes a character; an ASCII one stays at one
// byte, with no conversion. A long list is mostly ids, keys and times, so its answer shrinks (about
// a third for the notes of a long notebook) even though each escaped character takes six bytes.
#pragma once

#include <string>

namespace qv::platform {

// REQUIRES: `json` is a JSON text whose bytes past 0x7F are UTF-8 inside strings (as the answer
// writers make them). A byte that does not start a valid UTF-8 sequence becomes \ufffd. A text
// that is ASCII already comes back as it is.
std::string ascii_json(std::string json);

}  // namespace qv::platform
