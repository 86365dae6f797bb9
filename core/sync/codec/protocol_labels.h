// The purposes under which peer payloads are sealed. Each has its own key, derived from the
// account key with the purpose's label; a message is accepted only under its own purpose.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qv::sync {

enum class KeyKind : uint8_t { Op = 0, Ctl = 1, Boot = 2, Blob = 3, Lan = 4 };

inline constexpr std::array<std::string_view, 5> kKeyKindLabels = {"op", "ctl", "boot", "blob", "lan"};

constexpr std::string_view key_kind_label(KeyKind kind) { return kKeyKindLabels[static_cast<size_t>(kind)]; }

}  // namespace qv::sync
