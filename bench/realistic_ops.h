// Operations shaped like a device's everyday edits: content changes of items, with a text of a
// typical length, one origin.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/util/ulid.h"
#include "oplog/clock.h"
#include "oplog/remote_op.h"

namespace qv::bench {

inline std::vector<RemoteOp> realistic_ops(int count) {
  const std::string device = ulid::mint();
  std::vector<RemoteOp> ops;
  ops.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string hlc = clock::Hlc{device, 0x19000000000 + static_cast<uint64_t>(i), 0}.encode();
    nlohmann::json payload = {{"field", "content"},
                              {"item_id", ulid::mint()},
                              {"value", "明天上午十点和设计组对一下新版首页的交互稿,顺便确认图标尺寸 #" + std::to_string(i)},
                              {"rev", i},
                              {"pinned", i % 2 == 0}};
    ops.push_back(RemoteOp{ulid::mint(), hlc, "item", ulid::mint(), "set_field", std::move(payload), i + 1});
  }
  return ops;
}

}  // namespace qv::bench
