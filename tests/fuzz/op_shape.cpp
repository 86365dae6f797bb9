// Fuzz target: a received op record as JSON text (the quarantine form) through the record reader
// and the shape check. Neither may crash, hang or read out of bounds on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "oplog/oplog_codec.h"
#include "replay/replay_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    qv::RemoteOp op = qv::oplog::deserialize_remote_op_json(text);
    (void)qv::replay::validate_op_shape(op);
  } catch (const qv::Error&) {
    // a refused record is the expected answer to most inputs
  } catch (const qv::replay::OpError&) {
    // and so is a refused shape
  }
  return 0;
}
