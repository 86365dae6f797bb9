// Statement steps shared by the replay arms: reads whose SQLite failure is Storage with the text the
// user is shown, and final writes under the write-error rule.
#pragma once

#include <string_view>
#include <utility>
#include <variant>

#include "replay/replay.h"
#include "replay/replay_typed_op.h"
#include "base/sql.h"

namespace qv::replay {

// Runs a read; a SqlError becomes Storage with its shown text.
template <class Fn>
auto storage_read(Fn&& fn) {
  try {
    return fn();
  } catch (const SqlError& e) {
    throw_storage_failure(e);
  }
}

// Runs one final write; a SqlError goes through the write-error rule with context.
template <class Fn>
auto guarded_write(std::string_view context, Fn&& fn) {
  try {
    return fn();
  } catch (const SqlError& e) {
    throw_write_failure(context, e);
  }
}

inline Param to_param(const FieldValue& value) {
  if (const auto* n = std::get_if<int64_t>(&value)) return Param(*n);
  if (const auto* s = std::get_if<std::string>(&value)) return Param(*s);
  return Param(nullptr);
}

}  // namespace qv::replay
