// A space database whose op log is written straight by SQL (many origins, many rows, fast), with
// canonical device ids numbered for tests.
#pragma once

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>

#include "base/db.h"
#include "base/sql.h"
#include "oplog/clock.h"
#include "sync/engine/ops_serve.h"
#include "util/temp_dir.h"

namespace qv::test {

// The i-th canonical device id: "01HQ" and 22 digits of Crockford base 32, ascending with i.
inline std::string device(uint64_t i) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string tail(22, '0');
  for (int k = 21; k >= 0 && i; --k, i /= 32) tail[k] = kAlphabet[i % 32];
  return "01HQ" + tail;
}

struct ServeSpace {
  TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  uint64_t wall_ms = 0x190000000000;
  std::string self = device(0);

  explicit ServeSpace(bool with_device = true) {
    if (with_device) exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {self});
  }

  // Appends origin_seq from..from+count-1 of origin in one transaction; each payload carries
  // `value_bytes` bytes of text.
  void put_ops(const std::string& origin, int64_t from, int64_t count, size_t value_bytes = 8) {
    Transaction tx(conn);
    put_ops_in_tx(origin, from, count, value_bytes);
    tx.commit();
  }
  // One op (origin_seq 1) for each of device(first) .. device(first + n - 1), in one transaction.
  void put_origins(uint64_t first, uint64_t n) {
    Transaction tx(conn);
    for (uint64_t i = first; i < first + n; ++i) put_ops_in_tx(device(i), 1, 1, 8);
    tx.commit();
  }

 private:
  void put_ops_in_tx(const std::string& origin, int64_t from, int64_t count, size_t value_bytes) {
    Stmt stmt(conn,
              "INSERT INTO oplog (op_id, hlc, entity, entity_id, kind, payload, origin_seq) VALUES (?1, ?2, 'item', "
              "?3, 'set_field', ?4, ?5)");
    std::string value(value_bytes, 'x');
    // Counted by i, so that a run ending at INT64_MAX never computes INT64_MAX + 1.
    for (int64_t i = 0; i < count; ++i) {
      const int64_t s = from + i;
      std::string hlc = clock::Hlc{origin, wall_ms++, 0}.encode();
      std::string op_id = fmt::format("01J{:023}", wall_ms);
      std::string payload = fmt::format(R"({{"field":"content","value":"{}"}})", value);
      stmt.bind({op_id, hlc, device(1), payload, s});
      while (stmt.step()) {
      }
      stmt.reset();
    }
  }

 public:
};

}  // namespace qv::test
