// One large space, built once by the notebook's own operations and kept between runs, for the
// benchmarks that need a realistic big database (bootstrap, compaction, restore):
//   100,000 items (90,000 ideas filed under a topic, 10,000 tasks in a topic, 1,000 of them moved),
//   1,000 topics, 100,000 tag links, 5,000 comments, 1,000 small pictures, a space name and alias.
// cached_space_10k() is the same mix at a tenth of every count (the desktop figures compare both).
// The file lives in the system's temporary folder under "qv-bench-cache"; it is built under a
// temporary name and renamed when complete, so an interrupted build is never reused. Copy it
// before opening it with db::open (which may write to it).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/db.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "notebook/comments.h"
#include "notebook/identity.h"
#include "notebook/images.h"
#include "notebook/notes.h"
#include "notebook/task.h"
#include "oplog/clock.h"
#include "spaces/spaces.h"
#include "syncconf/epoch_gate.h"

namespace qv::bench {

namespace cached_space_detail {

// `tenths`: 10 for the full mix, 1 for a tenth of every count.
inline void fill(const Conn& conn, clock::Clock& clock, int tenths) {
  const int kTopics = 100 * tenths, kIdeas = 9000 * tenths, kTasks = 1000 * tenths, kComments = 500 * tenths,
            kPictures = 100 * tenths, kMoved = 100 * tenths;
  const sync::transport::ColumnGateState gate{};
  spaces::set_space_name(conn, clock, "大空间");
  identity::set_device_alias(conn, clock, clock.device_id(), "基准机");
  std::vector<std::string> topics, tasks, ideas;
  for (int i = 0; i < kTopics; ++i) topics.push_back(notes::create_topic(conn, clock, fmt::format("主题 {}", i)));
  for (int i = 0; i < kIdeas; ++i) {
    ideas.push_back(notes::capture_note(conn, clock, fmt::format("第 {} 条想法:记下来再说", i)));
    notes::file_note_to_topic(conn, clock, ideas.back(), topics[static_cast<size_t>(i % kTopics)], std::nullopt);
  }
  for (int i = 0; i < kTasks; ++i)
    tasks.push_back(task::create_task(conn, clock, fmt::format("任务 {}", i), std::nullopt, 1 + i % 3,
                                      topics[static_cast<size_t>((i * 7) % kTopics)]));
  for (int i = 0; i < kMoved; ++i) task::update_task_status(conn, clock, tasks[static_cast<size_t>(i)], "doing", gate);
  for (int i = 0; i < kComments; ++i)
    comments::add_item_comment(conn, clock, tasks[static_cast<size_t>(i % kTasks)], fmt::format("留言 {}", i));
  for (int i = 0; i < kPictures; ++i) {
    Bytes data(256);
    for (size_t b = 0; b < data.size(); ++b) data[b] = static_cast<uint8_t>(i * 13 + b);
    images::add(conn, clock, ideas[static_cast<size_t>(i * 37)], data, "image/png");
  }
}

inline std::filesystem::path build_cached_space(const char* name, int tenths) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qv-bench-cache";
  const std::filesystem::path file = dir / name;
  if (std::filesystem::exists(file)) return file;
  std::filesystem::create_directories(dir);
  const std::filesystem::path partial = dir / fmt::format("building-{}.sqlite3", ulid::mint());
  const auto start = std::chrono::steady_clock::now();
  {
    Conn conn = db::open(partial);
    // Durability does not matter while a cache is built: an interrupted build is never renamed.
    exec(conn, "PRAGMA synchronous = OFF");
    clock::Clock clock = clock::Clock::load(conn);
    fill(conn, clock, tenths);
    exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    exec(conn, "PRAGMA journal_mode = DELETE");
  }
  std::filesystem::rename(partial, file);
  std::fprintf(stderr, "built %s in %.1f s\n", file.c_str(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return file;
}

}  // namespace cached_space_detail

// The cached spaces' paths, building each on first use (a few minutes at most for the large one).
inline const std::filesystem::path& cached_space_100k() {
  static const std::filesystem::path path = cached_space_detail::build_cached_space("space-100k-v1.sqlite3", 10);
  return path;
}

inline const std::filesystem::path& cached_space_10k() {
  static const std::filesystem::path path = cached_space_detail::build_cached_space("space-10k-v1.sqlite3", 1);
  return path;
}

}  // namespace qv::bench
