// A space of the fuzz targets, filled by the notebook's own operations: a name, ideas (one filed
// under a topic, one edited), a task with a comment and a picture. What a joining device's snapshot
// and a backup carry is made from it by the program's own code, and the input mutates that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/db.h"
#include "base/sql.h"
#include "notebook/comments.h"
#include "notebook/images.h"
#include "notebook/notes.h"
#include "notebook/task.h"
#include "oplog/clock.h"
#include "spaces/spaces.h"

namespace qv::fuzz {

// Creates and fills the space database at path; the connection closes before it returns, so the
// file stands alone (its write-ahead log folded in).
inline void make_filled_space(const std::filesystem::path& path) {
  Conn conn = db::open(path);
  clock::Clock clock = clock::Clock::load(conn);
  spaces::set_space_name(conn, clock, "样例空间");
  const std::string idea = notes::capture_note(conn, clock, "一条想法");
  const std::string topic = notes::file_note_to_topic(conn, clock, idea, std::nullopt, "主题甲");
  notes::edit_note(conn, clock, notes::capture_note(conn, clock, "另一条"), "另一条(改)");
  const std::string task = task::create_task(conn, clock, "一个任务", std::nullopt, 2, topic);
  comments::add_item_comment(conn, clock, task, "一条留言");
  const std::vector<uint8_t> picture(64, 7);
  images::add(conn, clock, task, picture, "image/png");
}

}  // namespace qv::fuzz
