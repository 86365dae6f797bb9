// A source space (the repository fixture's) and a target space with a device of its own, and the
// helpers the move's tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/util/ulid.h"
#include "fixtures/repo_fixture.h"
#include "move/move_item.h"
#include "notebook/repo.h"
#include "oplog/clock.h"
#include "oplog/recorders.h"

namespace qv::test {

constexpr std::string_view kTargetDevice = "01HQBBBBBBBBBBBBBBBBBBBBBB";

class MoveFixture : public RepoFixture {
 protected:
  clock::Clock source_clock = clock::Clock::load(conn);
  Conn target = [this] {
    Conn c = db::open(dir.file("target.sqlite3"));
    exec(c, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {kTargetDevice});
    return c;
  }();
  clock::Clock target_clock = clock::Clock::load(target);

  move_item::MovePackage ready(std::string_view item_id) {
    move_item::PrepareResult result = move_item::prepare_move(conn, item_id);
    EXPECT_TRUE(std::holds_alternative<move_item::MovePackage>(result));
    return std::get<move_item::MovePackage>(std::move(result));
  }
  void picture(std::string_view item_id, int64_t seq, Bytes data = {1, 2, 3}) {
    std::string id = ulid::mint();
    repo::insert_image_row(conn, id, item_id, seq, data, "image/png");
    oplog::record_image_add(conn, source_clock, id);
  }
  // kind of every target op, in log order
  std::vector<std::string> target_ops() {
    return query_rows(target, "SELECT entity || ':' || kind FROM oplog ORDER BY hlc", {},
                      [](const Row& r) { return r.text(0); });
  }
  int64_t count(const Conn& c, std::string_view sql) { return query_int(c, sql); }
};

}  // namespace qv::test
