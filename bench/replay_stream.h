// The stream of 10,000 mixed operations of one origin that the replay benchmarks receive, and the
// bare insert loop they are measured against (one transaction per op, as the engine applies them).
#pragma once

#include <sqlite3.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "oplog/clock.h"
#include "oplog/remote_op.h"

namespace qv::bench {

// Builds a repeatable list of operations in memory and stores single operations as plain rows, so
// both sides of a benchmark work on the same data. make_stream keeps the live items, the topics
// and the op ids of past link adds, and later operations pick their targets from these.
// bare_insert expects an existing bare_ops table and a payload already turned into text.
inline constexpr int kStreamOps = 10'000;
// Zero padding gives 26 characters for any non-negative n, so ids of one kind sort as text in
// number order.
inline std::string id_of(char kind, int n) {
  char buf[32];
  snprintf(buf, sizeof buf, "01K%c%022d", kind, n);
  return buf;
}

// The stream of one origin: an item or a topic created every few ops, then field sets, links with
// their observed removes, and now and then a tombstone, all on entities that exist by then.
inline std::vector<qv::RemoteOp> make_stream() {
  using nlohmann::json;
  const std::string origin = "01K0000000000000000000DEVR";
  // The fixed seed and plain modulo draws, instead of a library distribution, give the same stream
  // on every run and standard library.
  std::mt19937 rng(42);
  std::vector<qv::RemoteOp> ops;
  std::vector<std::string> items, topics;
  // Counts creations, not live items: tombstones shrink the list, so its size would hand out an id
  // twice.
  int created_items = 0;
  // Op ids of the adds per link, never cleared: a second remove lists the earlier adds again, and
  // a pair never linked gives an empty list.
  std::map<std::string, std::vector<std::string>> adds;
  uint64_t wall = 0x190000000000ull;
  // The returned reference points into ops and holds only until the next emit, so callers copy
  // what they need at once.
  auto emit = [&](std::string entity, std::string id, std::string kind, json payload) -> qv::RemoteOp& {
    ops.push_back({id_of('P', static_cast<int>(ops.size() + 1)), qv::clock::Hlc{origin, ++wall, 0}.encode(),
                   std::move(entity), std::move(id), std::move(kind), std::move(payload),
                   static_cast<int64_t>(ops.size() + 1)});
    return ops.back();
  };
  auto any = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  while (ops.size() < static_cast<size_t>(kStreamOps)) {
    unsigned roll = rng() % 20;
    // Creates until there are a topic and two items, so any never takes a modulo by zero and a
    // tombstone leaves at least one item. After that, of 20 rolls 4 create, 7 set a field, 5 link,
    // 3 unlink and 1 deletes.
    if (items.size() < 2 || topics.empty() || roll < 4) {
      if (topics.empty() || roll == 0) {
        topics.push_back(id_of('B', static_cast<int>(topics.size())));
        emit("topic", topics.back(), "create", {{"title", "主题"}, {"created_at", "2026-09-01T08:00:00.000Z"}});
      } else {
        items.push_back(id_of('A', created_items++));
        emit("item", items.back(), "create",
             {{"content", "明天上午十点和设计组对一下新版首页的交互稿"}, {"created_at", "2026-09-01T08:00:00.000Z"},
              {"stage", "todo"}, {"born_stage", "todo"}, {"position", "a0"}, {"priority", nullptr},
              {"due_on", nullptr}, {"born_device", origin}});
      }
    } else if (roll < 11) {
      const char* fields[] = {"content", "priority", "position"};
      const char* field = fields[rng() % 3];
      json value = field == std::string("content") ? json("改过的内容 " + std::to_string(rng() % 1000))
                   : field == std::string("priority") ? json(1 + rng() % 3)
                                                      : json("a" + std::string(1, "0123456789"[rng() % 10]));
      emit("item", any(items), "set_field", {{"field", field}, {"value", value}});
    } else if (roll < 16) {
      std::string item = any(items), topic = any(topics), link = item + ":" + topic;
      adds[link].push_back(emit("link", link, "link_add", {{"item_id", item}, {"topic_id", topic}}).op_id);
    } else if (roll < 19) {
      std::string item = any(items), topic = any(topics), link = item + ":" + topic;
      emit("link", link, "link_remove", {{"item_id", item}, {"topic_id", topic}, {"observed", adds[link]}});
    } else {
      size_t i = rng() % items.size();
      emit("item", items[i], "tombstone", json::object());
      items.erase(items.begin() + static_cast<long>(i));
    }
  }
  return ops;
}

inline void bare_insert(sqlite3* db, const qv::RemoteOp& op, const std::string& payload) {
  sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO bare_ops (op_id, hlc, entity, entity_id, payload) VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &stmt, nullptr);
  // SQLITE_STATIC makes SQLite read the strings in place, so op and payload must stay unchanged
  // until the finalize.
  sqlite3_bind_text(stmt, 1, op.op_id.data(), static_cast<int>(op.op_id.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, op.hlc.data(), static_cast<int>(op.hlc.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 3, op.entity.data(), static_cast<int>(op.entity.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 4, op.entity_id.data(), static_cast<int>(op.entity_id.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 5, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
  if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace qv::bench
