// Building blocks of the migration texts. A text is put together once, when the migration table is
// first used; the SHA-256 of every finished text is pinned by the tests, so a released text cannot
// change by accident through a shared fragment.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::schema {

// Each statement (written without its ";") followed by ";\n".
std::string statements(std::initializer_list<std::string_view> parts);

// A legacy text in its own transaction that also writes its version number before COMMIT, so a crash
// after the COMMIT can never leave the version applied but unrecorded (the runner's write after the
// text repeats the same value).
std::string own_transaction(int64_t version, std::string_view body);

// The same, with foreign keys switched off around the transaction (the pragma is a no-op inside one);
// for texts that drop and rebuild a table other tables reference.
std::string own_transaction_fk_off(int64_t version, std::string_view body);

}  // namespace qv::schema
