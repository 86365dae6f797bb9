// Instants and the content limit every writer of the repository shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::repo {

// Upper bound of any stored text, in UTF-8 bytes.
inline constexpr size_t kContentLimitBytes = 204800;

// The current UTC instant as the 24-character millisecond text "YYYY-MM-DDTHH:MM:SS.mmmZ".
// Every timestamp the program writes has this fixed width, so that text order is time order
// (a trimmed fraction would sort "...:00Z" after "...:00.5Z"). Readers accept older rows written
// with a trimmed fraction as well.
std::string now_rfc3339();

// A UTC instant (nanoseconds since the epoch) as the 24-character millisecond text.
std::string format_millis_text(int64_t ns);
std::string now_millis_text();

// Refuses a text longer than kContentLimitBytes with the user's message (qv::Error).
void check_content_len(size_t bytes);

}  // namespace qv::repo
