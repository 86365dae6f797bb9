#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <thread>

#include "commands/guard.h"
#include "commands/board_gate.h"
#include "commands/search_commands.h"
#include "notebook/board.h"
#include "notebook/notes.h"
#include "notebook/task.h"
#include "space_harness.h"

namespace qv::commands::test {
namespace {

using nlohmann::json;

class SearchCommandsTest : public SpaceCommandTest {
 protected:
  std::string idea(const std::string& text) {
    return write_space(sup(), "main", [&](Conn& c, clock::Clock& k) { return notes::capture_note(c, k, text); });
  }
  std::string task(const std::string& text) {
    return write_space(sup(), "main", [&](Conn& c, clock::Clock& k) {
      return task::create_task(c, k, text, std::nullopt, std::nullopt, std::nullopt);
    });
  }
  template <class Op>
  void write(Op&& op) {
    write_space(sup(), "main", [&](Conn& c, clock::Clock& k) { op(c, k); });
  }
  // The ids of the hits, newest first.
  std::vector<std::string> hits(const std::string& query) {
    std::vector<std::string> ids;
    for (const json& hit : ok_json("search_notes", {{"spaceId", "main"}, {"query", query}})) ids.push_back(hit["id"]);
    return ids;
  }
};

TEST_F(SearchCommandsTest, BlankQueriesAreRefusedBeforeTheLookup) {
  for (const char* query : {"", "   ", "\u3000\u3000", "\t\n\r ", "\u00a0\u2003"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(refused("search_notes", {{"spaceId", "main"}, {"query", query}}), kBlankQuery);
    EXPECT_EQ(refused("search_notes", {{"spaceId", "nowhere"}, {"query", query}}), kBlankQuery);
  }
  EXPECT_EQ(refused("search_notes", {{"spaceId", "nowhere"}, {"query", "x"}}), "未知空间:nowhere");
}

TEST_F(SearchCommandsTest, MatchesLiterallyOverRevisionsWithAsciiFolding) {
  const std::string percent = idea("完成 100%"), underscore = idea("snake_case"), backslash = idea("C:\\dir"),
                    plain = idea("Hello 澄屿"), wide = idea("Ｈｅｌｌｏ"), edited = idea("旧的说法");
  write([&](Conn& c, clock::Clock& k) { notes::edit_note(c, k, edited, "新的说法"); });
  using Ids = std::vector<std::string>;
  EXPECT_EQ(hits("%"), Ids{percent});
  EXPECT_EQ(hits("_"), Ids{underscore});
  EXPECT_EQ(hits("\\"), Ids{backslash});
  EXPECT_EQ(hits(" \u3000% "), Ids{percent});  // trimmed at both ends only
  EXPECT_EQ(hits("hello"), Ids{plain});         // ASCII letters in either case; full-width ones exactly
  EXPECT_EQ(hits("ｈｅｌｌｏ"), Ids{});
  EXPECT_EQ(hits("Ｈｅｌｌｏ"), Ids{wide});
  EXPECT_EQ(hits("澄屿"), Ids{plain});
  EXPECT_EQ(hits("旧的"), Ids{edited});  // an earlier revision matches; the hit shows the current text
  EXPECT_EQ(ok_json("search_notes", {{"spaceId", "main"}, {"query", "旧的"}})[0]["content"], "新的说法");
}

TEST_F(SearchCommandsTest, StatusLabelsAndLocate) {
  const std::string inbox = idea("标 inbox"), filed = idea("标 filed"), trashed_idea = idea("标 trashed idea");
  write([&](Conn& c, clock::Clock& k) {
    notes::file_note_to_topic(c, k, filed, std::nullopt, std::string_view("工作"));
    notes::archive_note(c, k, trashed_idea);
  });
  const std::string live = task("标 task"), trashed = task("标 trashed task"), sealed = task("标 sealed");
  const std::string col = write_space(sup(), "main", [&](Conn& c, clock::Clock& k) {
    return board::create_column(c, k, "复盘", board::gate::column_gate_state(sup(), "main"));
  });
  write([&](Conn& c, clock::Clock& k) {
    task::update_task_status(c, k, live, col, {});
    task::archive_task(c, k, trashed);
    task::update_task_status(c, k, sealed, "done", {});
    task::seal_task(c, k, sealed);
  });
  // Items made in the same millisecond have no defined order: compare by id.
  const std::map<std::string, std::string> expected = {
      {sealed, "sealed"}, {trashed, "archived"}, {live, "task"},
      {trashed_idea, "archived"}, {filed, "processed"}, {inbox, "inbox"}};
  std::map<std::string, std::string> statuses;
  for (const json& hit : ok_json("search_notes", {{"spaceId", "main"}, {"query", "标"}})) {
    statuses[hit["id"]] = hit["status"];
    if (hit["id"] == filed) {
      EXPECT_EQ(hit["topics"], json::array({"工作"}));
    }
    if (hit["id"] == inbox) {
      EXPECT_EQ(hit["topics"], json::array());
    }
  }
  EXPECT_EQ(statuses, expected);

  *main->restart->lock() = "引擎装配失败";  // reads answer while a restart waits
  const std::vector<std::pair<std::string, std::string>> labels = {
      {inbox, "\"inbox\""},           {filed, "\"inbox\""},          {trashed_idea, "\"trash-idea\""},
      {live, "\"task\""},             {trashed, "\"trash-task\""},   {sealed, "\"sealed\""},
      {"01HZY3M7Q8R9S0T1V2W3X4Y5AA", "null"}, {"not an id", "null"}};
  for (const auto& [id, label] : labels) EXPECT_EQ(ok("locate_item", {{"spaceId", "main"}, {"itemId", id}}), label) << id;
  EXPECT_EQ(hits("inbox").size(), 1u);
}

// A limit or an offset asks for one page of the hits with the number of every match beside it: the
// pages read one after another are the whole answer (the same hits, topics and order), a page past
// the end is empty and still counts, and the whole form answers when neither is given.
TEST_F(SearchCommandsTest, PagesOfTheHitsCarryTheTotalAndJoinToTheWholeAnswer) {
  std::vector<std::string> made;
  for (int k = 0; k < 7; ++k) {
    made.push_back(idea(fmt::format("页 {}", k)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  idea("无关");
  write([&](Conn& c, clock::Clock& k) {
    notes::file_note_to_topic(c, k, made[2], std::nullopt, std::string_view("工作"));
    notes::edit_note(c, k, made[3], "改过了");  // found by its earlier version
    notes::archive_note(c, k, made[4]);
  });
  const json whole = ok_json("search_notes", {{"spaceId", "main"}, {"query", "页"}});
  ASSERT_EQ(whole.size(), 7u);
  for (size_t size = 1; size <= 8; ++size) {
    json joined = json::array();
    for (size_t offset = 0; offset < 9; offset += size) {
      const json page =
          ok_json("search_notes", {{"spaceId", "main"}, {"query", " 页 "}, {"limit", size}, {"offset", offset}});
      EXPECT_EQ(page["total"], 7);
      EXPECT_LE(page["hits"].size(), size);
      for (const json& hit : page["hits"]) joined.push_back(hit);
    }
    EXPECT_EQ(joined, whole) << "pages of " << size;
  }
  const json empty = ok_json("search_notes", {{"spaceId", "main"}, {"query", "页"}, {"limit", 0}});
  EXPECT_EQ(empty["total"], 7);
  EXPECT_EQ(empty["hits"], json::array());
  EXPECT_EQ(ok_json("search_notes", {{"spaceId", "main"}, {"query", "页"}, {"offset", 5}})["hits"],
            json(std::vector<json>(whole.begin() + 5, whole.end())));
  const json none = ok_json("search_notes", {{"spaceId", "main"}, {"query", "没有"}, {"limit", 10}});
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["hits"], json::array());
  EXPECT_EQ(refused("search_notes", {{"spaceId", "main"}, {"query", " "}, {"limit", 10}}), kBlankQuery);
}

// Every page carries the mark of its list: the pages of one list share it, a write that leaves the
// list as it was keeps it, and a hit that comes or goes gives the next page another one.
TEST_F(SearchCommandsTest, APageCarriesItsListsMarkWhichMovesOnlyWithTheList) {
  for (int k = 0; k < 5; ++k) idea(fmt::format("页 {}", k));
  const auto page = [&](size_t offset) {
    return ok_json("search_notes", {{"spaceId", "main"}, {"query", "页"}, {"limit", 2}, {"offset", offset}});
  };
  const json first = page(0);
  EXPECT_EQ(page(2)["mark"], first["mark"]);
  idea("无关");
  EXPECT_EQ(page(4)["mark"], first["mark"]);
  const std::string added = idea("页 新");
  const json after = page(2);
  EXPECT_NE(after["mark"], first["mark"]);
  EXPECT_EQ(after["total"], 6);
  write([&](Conn& c, clock::Clock& k) { notes::archive_note(c, k, added); });  // still a hit, in the trash
  EXPECT_EQ(page(0)["mark"], after["mark"]);
}

TEST(LocationLabel, SealedWinsOverTrashAndCustomColumnsAreTasks) {
  const std::vector<std::pair<repo::ItemLocation, std::string>> cases = {
      {{"inbox", true, true}, "sealed"},     {{"done", false, true}, "sealed"},
      {{"filed", true, false}, "trash-idea"}, {{"01HZY3M7Q8R9S0T1V2W3X4Y5AA", true, false}, "trash-task"},
      {{"filed", false, false}, "inbox"},    {{"Inbox", false, false}, "task"}};
  for (const auto& [location, label] : cases) EXPECT_EQ(location_label(location), label) << location.stage;
}

}  // namespace
}  // namespace qv::commands::test
