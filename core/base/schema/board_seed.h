// The six board columns every space database holds from the start. Migration 36 seeds exactly these
// rows, and the notebook domain reads them from here, so the two cannot drift apart. No device ever
// records a create operation for them: every device has them with identical values.
#pragma once

#include <array>
#include <string_view>

namespace qv::board {

struct SeedColumn {
  std::string_view id;
  std::string_view title;
  std::string_view kind;  // "idea" or "task"
  std::string_view position;
  std::string_view created_at;
  bool system;  // the two idea columns belong to the schema and are never tombstoned
};

inline constexpr std::array<SeedColumn, 6> SEED_COLUMNS = {{
    {"inbox", "未归类", "idea", "a0", "2026-08-24T00:00:00.000Z", true},
    {"filed", "已归类", "idea", "a1", "2026-08-24T00:00:00.000Z", true},
    {"todo", "待办", "task", "a2", "2026-08-24T00:00:00.000Z", false},
    {"doing", "进行中", "task", "a3", "2026-08-24T00:00:00.000Z", false},
    {"confirming", "待确认", "task", "a4", "2026-08-24T00:00:00.000Z", false},
    {"done", "已完成", "task", "a5", "2026-08-24T00:00:00.000Z", false},
}};

// One of the six built-in ids (byte comparison). Column identity of the seeds is the same on every
// device, so this needs no database and lower layers (the op shape check) can use it.
constexpr bool is_builtin_column(std::string_view id) {
  for (const SeedColumn& seed : SEED_COLUMNS)
    if (seed.id == id) return true;
  return false;
}

}  // namespace qv::board
