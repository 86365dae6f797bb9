/*
 * Joins SQL fragments into migration texts, nesting the transaction wrapper inside the foreign-key
 * wrapper.
 */
#include "base/schema/compose_int.h"

#include <fmt/format.h>

namespace qv::schema {

std::string statements(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    out += part;
    out += ";\n";
  }
  return out;
}

std::string own_transaction(int64_t version, std::string_view body) {
  return fmt::format("BEGIN;\n{}PRAGMA user_version = {};\nCOMMIT;\n", body, version);
}

std::string own_transaction_fk_off(int64_t version, std::string_view body) {
  return fmt::format("PRAGMA foreign_keys = OFF;\n{}PRAGMA foreign_keys = ON;\n", own_transaction(version, body));
}

}  // namespace qv::schema
