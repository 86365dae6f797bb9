// One operation record: the same record in the oplog table, between devices and in quarantine.
//
// op_id is identity (a canonical ULID), hlc is the merge order (49-character stamp text), origin_seq
// the origin device's dense running number (1, 2, 3, ...). None stands in for another.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace qv {

struct RemoteOp {
  std::string op_id;
  std::string hlc;
  std::string entity;
  std::string entity_id;
  std::string kind;
  nlohmann::json payload;
  int64_t origin_seq = 0;
};

}  // namespace qv
