// One receiving engine on its own space file, and ops of other origins that replay accepts.
#pragma once

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/sql.h"
#include "oplog/clock.h"
#include "sync/engine/engine.h"
#include "sync/engine/ops_serve.h"
#include "serve_fixture.h"
#include "util/temp_dir.h"

namespace qv::test {

using sync::engine::EngineNotice;
using sync::engine::EngineOutput;
using sync::engine::EngineOutputs;
using sync::engine::Msg;
using sync::engine::PeerLane;

// Ops of one origin, numbered on: each call stamps a later HLC and mints a fresh op id.
struct Origin {
  std::string id;
  // Raised before use, so the first op is stamped 0x190000000001. Each Origin starts from the same
  // value, so ops of two origins can share a wall time and then differ in the HLC by the id alone.
  uint64_t wall = 0x190000000000;
  int64_t seq = 0;
  // Shared by the Origin objects of the process and not reset, so two origins cannot mint the same
  // op id, whereas `wall` and `seq` run per object.
  static inline int minted = 0;

  explicit Origin(std::string device_id) : id(std::move(device_id)) {}

  RemoteOp op(std::string entity, std::string entity_id, std::string kind, nlohmann::json payload) {
    // Braced initialisers run left to right and each counter moves once per call; the first op
    // gets origin_seq 1. Dropping a returned op leaves a gap in the origin's numbering.
    return RemoteOp{fmt::format("01JR{:022}", ++minted), clock::Hlc{id, ++wall, 0}.encode(), std::move(entity),
                    std::move(entity_id), std::move(kind), std::move(payload), ++seq};
  }
  RemoteOp create_item(const std::string& item, const std::string& content = "x") {
    return op("item", item, "create",
              {{"content", content}, {"created_at", "2026-09-01T08:00:00.000Z"}, {"stage", "todo"},
               {"born_stage", "todo"}, {"position", "a0"}, {"priority", nullptr}, {"due_on", nullptr}});
  }
  RemoteOp set_content(const std::string& item, const std::string& value) {
    return op("item", item, "set_field", {{"field", "content"}, {"value", value}});
  }
  std::vector<RemoteOp> items(int n) {
    std::vector<RemoteOp> out;
    // `seq + 1` is read before create_item raises `seq`, so the number in the item id equals the
    // op's origin_seq: a new origin's items(2) end in 1 and 2.
    for (int i = 0; i < n; ++i) out.push_back(create_item(fmt::format("01K{}{:022}", id.substr(22, 1), seq + 1)));
    return out;
  }
};

struct RecvSpace {
  TempDir dir;
  Conn conn = db::open(dir.file("space.sqlite3"));
  std::string self = device(0);
  // Empty until the constructor has written the device_id row, since loading reads the database.
  std::optional<clock::Clock> clock;
  sync::engine::SyncEngine engine;
  EngineOutputs out;

  RecvSpace() {
    exec(conn, "INSERT INTO sync_meta (key, value) VALUES ('device_id', ?1)", {self});
    clock.emplace(clock::Clock::load(conn));
    reassemble();
  }
  // Swaps in a new engine on the same database, as a restart would: the old engine's memory is
  // gone, while the op log, `clock` and `out` stay.
  void reassemble() {
    engine = sync::engine::assemble(conn, false, sync::ops_serve::make_works(),
                                    std::make_shared<sync::supervisor::PeerCaps>());
    sync::engine::init_missing_images(engine, conn);
  }

  void deliver(const std::string& sender, Msg msg, PeerLane lane = PeerLane::Relay) {
    sync::engine::on_peer_msg(engine, conn, *clock, sender, lane, std::move(msg), out);
  }
  // `sender` and `origin` are separate because a peer may pass on ops that another device made.
  void ops(const std::string& sender, const std::string& origin, std::vector<RemoteOp> ops) {
    deliver(sender, Msg{Msg::Ops{origin, std::move(ops)}});
  }
  int64_t watermark(const std::string& origin) { return sync::engine::origin_watermark(conn, origin); }
  int64_t count(const std::string& sql) { return query_int(conn, sql); }

  // The outputs of one kind, taken out of `out`.
  template <class T>
  std::vector<T> notices() {
    // Copies, so `out` keeps its entries and a second call finds them again.
    std::vector<T> found;
    for (const EngineOutput& o : out)
      if (auto* n = std::get_if<EngineOutput::Notice>(&o.kind))
        if (auto* t = std::get_if<T>(&n->notice.kind)) found.push_back(*t);
    return found;
  }
  // Every Want sent, as (to, origin, from_seq).
  std::vector<std::tuple<std::string, std::string, int64_t>> wants() {
    std::vector<std::tuple<std::string, std::string, int64_t>> found;
    for (const EngineOutput& o : out)
      if (auto* s = std::get_if<EngineOutput::Send>(&o.kind))
        if (auto* w = std::get_if<Msg::Want>(&s->msg.kind)) found.emplace_back(s->to, w->origin, w->from_seq);
    return found;
  }
};

}  // namespace qv::test
