/*
 * Checks the read side of the notebook repository: which list shows an item, in what order, with
 * which topic chips, and how lists behave when limited or read in pages. Tests write rows through
 * the fixture's helpers or plain SQL on conn, call the list and lookup functions, and compare ids.
 * Expected orders are built from the ids the helpers return, sorted in the test where ids break a
 * tie. The larger tests use the full idea list as the reference for limited and paged reads.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "fixtures/repo_fixture.h"
#include "notebook/repo.h"
#include "util/errors.h"

namespace qv::repo {
namespace {

using test::ItemShape;

constexpr const char* kCustomColumn = "01HQCCCCCCCCCCCCCCCCCCCCCC";

class RepoLists : public test::RepoFixture {
 protected:
  // gtest builds a new fixture for each test, so this column is there before any test body runs.
  // The base class is constructed first, which is why conn can already be used here.
  RepoLists() {
    exec(conn,
         "INSERT INTO board_column (id, title, kind, system, position, created_at) "
         "VALUES (?1, '自定义', 'task', 0, 'a6', '2026-09-01T00:00:00.000Z')",
         {kCustomColumn});
  }
};

using test::ids_of;

// Puts one item at a time and asks all seven lists about it. The digits show that a live filed
// idea is in two lists (1100000), while a sealed task stays in the sealed list even when it is
// also in the trash (0000010).
TEST_F(RepoLists, EachRowStateIsListedByExactlyItsLists) {
  const std::string t = "2026-09-02T00:00:00.000Z";
  struct Case {
    const char* state;
    ItemShape shape;
    const char* lists;  // ideas, processed, archived notes, board, archived tasks, sealed, inbox
  };
  const std::vector<Case> cases = {
      {"live inbox idea", {.stage = "inbox"}, "1000001"},
      {"live filed idea", {.stage = "filed"}, "1100000"},
      {"trashed idea", {.stage = "filed", .archived_at = t}, "0010000"},
      {"live todo task", {.stage = "todo", .position = "a0"}, "0001000"},
      {"live custom-column task", {.stage = kCustomColumn, .position = "a0"}, "0001000"},
      {"trashed task", {.stage = "doing", .position = "a0", .archived_at = t}, "0000100"},
      {"sealed task", {.stage = "done", .position = "a0", .sealed_at = t}, "0000010"},
      {"sealed task in the trash", {.stage = "done", .position = "a0", .archived_at = t, .sealed_at = t}, "0000010"},
  };
  for (const Case& c : cases) {
    // With the table emptied, the item put next is the sole row, so a correct list returns either
    // exactly that id or nothing.
    trusted([&] { exec(conn, "DELETE FROM items"); });
    const std::string id = put_item(c.shape);
    // The order of these calls must match the order of the digits in Case::lists, since position
    // is the one link between the two.
    const std::vector<std::vector<std::string>> listed = {
        ids_of(list_ideas(conn)),          ids_of(list_processed(conn)),      ids_of(list_archived_notes(conn)),
        ids_of(list_tasks(conn)),          ids_of(list_archived_tasks(conn)), ids_of(list_sealed_tasks(conn)),
        ids_of(list_inbox(conn)),
    };
    std::string got;
    // Gives 1 for exactly this id, 0 for an empty list and ? for anything else. No expected string
    // holds a ?, so a list with a wrong or repeated row fails the comparison.
    for (const auto& ids : listed) got += ids == std::vector<std::string>{id} ? '1' : ids.empty() ? '0' : '?';
    EXPECT_EQ(got, c.lists) << c.state;
  }
}

// Topics with a key come first, by key, then those without one by their time. The topics are
// created in neither order, so creation order cannot pass for the right one.
TEST_F(RepoLists, ChipsComeInTopicOrder) {
  const std::string idea = put_idea("filed");
  const std::string bare = put_idea("filed");
  const std::string task = put_task("todo", "a0");
  const std::string keyed_b = put_topic("乙", "a1");
  const std::string unkeyed_late = put_topic("晚", std::nullopt, "2026-09-03T00:00:00.000Z");
  const std::string keyed_a = put_topic("甲", "a0");
  const std::string unkeyed_early = put_topic("早", std::nullopt, "2026-09-02T00:00:00.000Z");
  for (const auto& topic : {keyed_b, unkeyed_late, keyed_a, unkeyed_early}) link(idea, topic);
  link(task, keyed_b);
  exec(conn, "UPDATE topics SET color = '#FF0000' WHERE id = ?1", {keyed_a});

  for (const IdeaRow& row : list_ideas(conn)) {
    // An idea without links must still be listed, with no chips of its neighbour.
    if (row.id == bare) {
      EXPECT_TRUE(row.topics.empty());
      continue;
    }
    // An ASSERT rather than an EXPECT, because the lines below index into row.topics.
    ASSERT_EQ(ids_of(row.topics), (std::vector<std::string>{keyed_a, keyed_b, unkeyed_early, unkeyed_late}));
    EXPECT_EQ(row.topics[0].title, "甲");
    EXPECT_EQ(row.topics[0].color, "#FF0000");
    EXPECT_EQ(row.topics[1].color, std::nullopt);
  }
  auto board = list_tasks(conn);
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(ids_of(board[0].topics), std::vector<std::string>{keyed_b});
}

// The inbox runs oldest first while the idea list runs newest first, over the same two rows. The
// board and the sealed list each have a tie rule of their own, tested further down.
TEST_F(RepoLists, ListOrders) {
  const std::string older = put_idea("inbox", "2026-09-01T08:00:00.000Z");
  const std::string newer = put_idea("inbox", "2026-09-01T09:00:00.000Z");
  EXPECT_EQ(ids_of(list_inbox(conn)), (std::vector<std::string>{older, newer}));
  EXPECT_EQ(ids_of(list_ideas(conn)), (std::vector<std::string>{newer, older}));

  // The board is one sequence by key and then id, across columns.
  const std::string b1 = put_task("doing", "a1"), b0 = put_task("todo", "a0"), c1 = put_task(kCustomColumn, "a1");
  // Both tasks have the key a1 in different columns, so only their ids decide. The test sorts the
  // ids instead of relying on the order in which they were made.
  std::vector<std::string> tie = {b1, c1};
  std::sort(tie.begin(), tie.end());
  EXPECT_EQ(ids_of(list_tasks(conn)), (std::vector<std::string>{b0, tie[0], tie[1]}));

  // Sealed: by done_at, or sealed_at without one; newest first, ties by id descending.
  const std::string early = put_item({.stage = "done", .position = "a0", .sealed_at = "2026-09-09T00:00:00.000Z",
                                      .done_at = "2026-09-01T00:00:00.000Z"});
  // Has no done_at, so its sealed_at of 09-05 places it between the pair done on 09-07 and the one
  // done on 09-01. That last one was sealed on 09-09, which must not lift it.
  const std::string undated = put_item({.stage = "done", .position = "a0", .sealed_at = "2026-09-05T00:00:00.000Z"});
  const std::string late1 = put_item({.stage = "done", .position = "a0", .sealed_at = "2026-09-09T00:00:00.000Z",
                                      .done_at = "2026-09-07T00:00:00.000Z"});
  const std::string late2 = put_item({.stage = "done", .position = "a0", .sealed_at = "2026-09-08T00:00:00.000Z",
                                      .done_at = "2026-09-07T00:00:00.000Z"});
  std::vector<std::string> late = {late1, late2};
  // Sorting through reverse iterators leaves the ids descending. The two tasks differ in
  // sealed_at, which must not matter once done_at is present.
  std::sort(late.rbegin(), late.rend());
  EXPECT_EQ(ids_of(list_sealed_tasks(conn)), (std::vector<std::string>{late[0], late[1], undated, early}));
}

// A limit keeps the head of the same order across both idea columns, and the first
// rows of a short list carry the same chips as those of a list long enough to read its links in
// one pass.
TEST_F(RepoLists, LimitedListsAreTheHeadOfTheWholeList) {
  const std::string tag_a = put_topic("甲", "a0"), tag_b = put_topic("乙", "a1");
  // One idea per second, from 08:00:00 to 08:09:59, so no two listed ideas share a time and index
  // i of the full list is k = 599 - i.
  for (int k = 0; k < 600; ++k) {
    const std::string at = fmt::format("2026-09-01T08:{:02}:{:02}.000Z", k / 60, k % 60);
    const std::string id = put_idea(k % 3 ? "inbox" : "filed", at);
    // Odd k gets tag_b and multiples of 5 get tag_a, so the rows mix both chips, one chip and
    // none: k = 5 has both, k = 10 only tag_a, k = 2 neither.
    if (k % 2) link(id, tag_b);
    if (k % 5 == 0) link(id, tag_a);
    if (k % 7 == 0) put_item({.stage = "filed", .archived_at = at, .created_at = at});  // trashed: never listed
  }
  const std::vector<IdeaRow> all = list_ideas(conn);
  ASSERT_EQ(all.size(), 600u);
  // Covers the edges: 0 must give an empty list rather than no limit, 600 is the exact size, and
  // 5000 is more than there is and must return all rows.
  for (size_t limit : {0u, 1u, 7u, 86u, 600u, 5000u}) {
    const std::vector<IdeaRow> head = list_ideas(conn, limit);
    ASSERT_EQ(head.size(), std::min(limit, all.size())) << limit;
    for (size_t k = 0; k < head.size(); ++k) {
      EXPECT_EQ(head[k].id, all[k].id) << limit << " " << k;
      EXPECT_EQ(ids_of(head[k].topics), ids_of(all[k].topics)) << limit << " " << k;
    }
  }
  EXPECT_EQ(ids_of(all[4].topics), (std::vector<std::string>{tag_a, tag_b}));  // k = 595: both, in topic order
}

// The idea list read in pages by key while the notebook changes between two of them: the pages are
// the rows read before the change, then exactly the rows of the changed list that come after the
// last one read. Times repeat (three times for 45 ideas in both idea columns), so page boundaries
// fall inside runs of equal times, which only the rowid orders.
TEST_F(RepoLists, PagesByKeyNeitherRepeatNorSkipRowsWhateverChangesBetweenThem) {
  const std::vector<std::string> times = {"2026-09-01T08:00:00.000Z", "2026-09-02T08:00:00.000Z",
                                          "2026-09-03T08:00:00.000Z"};
  const auto fill = [&] {
    trusted([&] { exec(conn, "DELETE FROM items"); });
    // k % 7 % 3 spreads the 45 ideas unevenly: 19 at the first time and 13 at each of the others.
    // Newest first, the runs start at indexes 0, 13 and 26, so the cut after 8 rows falls inside
    // the first run and the cut after 22 inside the second.
    for (int k = 0; k < 45; ++k) put_idea(k % 2 ? "inbox" : "filed", times[k % 7 % 3]);
    put_item({.stage = "filed", .archived_at = times[0], .created_at = times[1]});  // trashed: never listed
  };
  // True when the row comes strictly after the key in the newest-first list: an earlier time, or
  // the same time and a smaller rowid. The times share one fixed-width format, so comparing them
  // as text compares them as times.
  const auto before_key = [](const IdeaRow& row, const ListKey& key) {
    return row.created_at < key.created_at || (row.created_at == key.created_at && *row.rowid < key.rowid);
  };
  const auto trash = [&](const std::string& id) {
    exec(conn, "UPDATE items SET archived_at = ?1 WHERE id = ?2", {times[2], id});
  };
  const auto purge = [&](const std::string& id) { exec(conn, "DELETE FROM items WHERE id = ?1", {id}); };
  using Rows = std::vector<IdeaRow>;
  // The change receives the rows read so far and the full list as it was before paging began, so
  // it can pick read or unread rows by index.
  struct Case {
    const char* change;
    std::function<void(const Rows& read, const Rows& whole)> apply;
  };
  // The indexes hold for both page sizes: after two pages 8 or 22 rows are read, so read[1] is
  // always a read row and whole[30] and whole[31] are always unread.
  const std::vector<Case> cases = {
      {"nothing", [](const Rows&, const Rows&) {}},
      {"a note saved on top", [&](const Rows&, const Rows&) { put_idea("inbox", "2026-09-04T08:00:00.000Z"); }},
      {"a note saved at the time of the last row read", [&](const Rows& read, const Rows&) {
         // The new row shares its time with the last row read but gets a higher rowid, so it sorts
         // ahead of the key and must not turn up on a later page.
         put_idea("filed", read.back().created_at);
       }},
      {"a read note trashed", [&](const Rows& read, const Rows&) { trash(read[1].id); }},
      {"unread notes trashed and purged", [&](const Rows&, const Rows& whole) {
         trash(whole[30].id);
         purge(whole[31].id);
       }},
      {"the last read note purged", [&](const Rows& read, const Rows&) { purge(read.back().id); }},
      {"older notes synced in, one of them at a time being read", [&](const Rows&, const Rows&) {
         // The two August notes land at the very end. The third gets the highest rowid of the
         // times[0] run, so it heads that run at index 26, beyond both cuts, and has to appear.
         put_idea("inbox", "2026-08-01T08:00:00.000Z");
         put_idea("filed", "2026-08-02T08:00:00.000Z");
         put_idea("inbox", times[0]);
       }},
  };
  for (const Case& c : cases) {
    for (size_t size : {4u, 11u}) {
      // The previous round's change altered the table, so each round starts from a fresh set of
      // rows.
      fill();
      const Rows whole = list_ideas(conn);
      ASSERT_EQ(whole.size(), 45u);
      // Proves the full list strictly ordered by time and rowid. The expected rows below are
      // chosen with before_key, which would mean nothing if the list followed another order.
      for (size_t k = 1; k < whole.size(); ++k) ASSERT_TRUE(before_key(whole[k], {whole[k - 1].created_at, *whole[k - 1].rowid}));
      Rows read;
      std::optional<ListKey> after;
      for (int page = 0;; ++page) {
        // Pages 0 and 1 are read by now. Both are full, since 45 rows exceed two pages of either
        // size, so the loop always gets as far as the change.
        if (page == 2) c.apply(read, whole);
        const Rows rows = list_ideas(conn, size, after);
        read.insert(read.end(), rows.begin(), rows.end());
        // A short page is the last one. An empty page also stops here, before rows.back() could be
        // called on it.
        if (rows.size() < size) break;
        // The key holds values and not a reference to a row, so paging can go on after the row it
        // came from is purged.
        after = ListKey{rows.back().created_at, *rows.back().rowid};
      }
      std::vector<std::string> want = ids_of(Rows(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(2 * size)));
      // Taken from the list read before the change, because the row itself may be gone from the
      // table by now.
      const ListKey cut{whole[2 * size - 1].created_at, *whole[2 * size - 1].rowid};
      for (const IdeaRow& row : list_ideas(conn))
        if (before_key(row, cut)) want.push_back(row.id);
      EXPECT_EQ(ids_of(read), want) << c.change << ", pages of " << size;
    }
  }
}

// A long list finds its rows' links by walking its rows in id order beside the link table's key:
// ids in no relation to the list's order, ids alike in their first sixteen bytes, and links of
// rows not listed (a trashed idea, a task) between the listed ones.
TEST_F(RepoLists, ALongListGivesEachRowItsOwnChipsWhateverItsIds) {
  const std::string tag_a = put_topic("甲", "a0"), tag_b = put_topic("乙", "a1");
  std::map<std::string, std::vector<std::string>> want;
  for (int k = 0; k < 700; ++k) {
    const int shuffled = (k * 389) % 700;  // 389 is prime to 700: every number once
    // Either form is 26 digits long with sixteen leading zeros, so ids differ only in their tails.
    // k = 1 gives an id ending in 389 and k = 2 one ending in 078, far from the time order.
    const std::string id = k % 2 ? fmt::format("{:026}", shuffled) : fmt::format("{:016}{:010}", 0, shuffled);
    const std::string at = fmt::format("2026-09-01T08:{:02}:{:02}.{:03}Z", k / 60, k % 60, k % 4);
    put_item({.stage = k % 3 ? "filed" : "inbox", .created_at = at, .id = id});
    // tag_a is tried first, so want holds the chips in topic order, a0 before a1. k = 3 gets both,
    // k = 6 only tag_a, k = 1 only tag_b and k = 2 none.
    for (const std::string& tag : {tag_a, tag_b}) {
      if (tag == tag_a ? k % 3 == 0 : k % 2 == 1) {
        link(id, tag);
        want[id].push_back(tag);
      }
    }
    if (k % 50 == 0) {  // rows not listed, whose ids sort right after this one
      put_item({.stage = "filed", .archived_at = at, .created_at = at, .id = id + "t"});
      put_item({.stage = "todo", .position = "a0", .id = id + "u"});
      // The unlisted rows carry both tags, so a walk that credits their links to the listed id
      // just before them would show up as extra chips.
      for (const char* other : {"t", "u"}) {
        link(id + other, tag_a);
        link(id + other, tag_b);
      }
    }
  }
  const std::vector<IdeaRow> all = list_ideas(conn);
  ASSERT_EQ(all.size(), 700u);
  // For a row without links, want[row.id] creates an empty vector, which is just what such a row
  // should match.
  for (const IdeaRow& row : all) EXPECT_EQ(ids_of(row.topics), want[row.id]) << row.id;
  for (const IdeaRow& row : list_ideas(conn, 20)) EXPECT_EQ(ids_of(row.topics), want[row.id]) << row.id;
}

// The date bounds only captured_week. The idea of 08-20 is outside the week but still counts as
// born in the inbox, and the promoted one stays in both counts although it is now a task.
TEST_F(RepoLists, IdeaStatsCountEverythingBornInTheInbox) {
  EXPECT_EQ(idea_stats(conn, "2026-09-01T00:00:00.000Z").born_inbox, 0);
  put_idea("inbox", "2026-08-20T00:00:00.000Z");
  put_idea("inbox", "2026-09-02T00:00:00.000Z");
  const std::string promoted = put_idea("inbox", "2026-09-03T00:00:00.000Z");
  ASSERT_EQ(promote_note_to_task(conn, promoted), 1);
  put_task("todo", "a5");  // born in 'todo': not counted
  IdeaStats week = idea_stats(conn, "2026-09-01T00:00:00.000Z");
  EXPECT_EQ(week.captured_week, 2);
  EXPECT_EQ(week.born_inbox, 3);
  EXPECT_EQ(week.converted, 1);
  IdeaStats later = idea_stats(conn, "2027-01-01T00:00:00.000Z");
  EXPECT_EQ(later.captured_week, 0);
  EXPECT_EQ(later.born_inbox, 3);
  EXPECT_EQ(later.converted, 1);

  // Counted in spans of rowids, every cut of the rows adds up to the whole count.
  const int64_t last = last_item_rowid(conn);
  ASSERT_EQ(last, 4);
  // upto includes its rowid and after excludes it, so each row falls in exactly one part. Cut 0
  // leaves the first part empty and cut 4 the second.
  for (int64_t cut = 0; cut <= last; ++cut) {
    IdeaStats parts = idea_stats(conn, "2026-09-01T00:00:00.000Z", {.upto = cut});
    parts += idea_stats(conn, "2026-09-01T00:00:00.000Z", {.after = cut});
    EXPECT_EQ(parts, week) << "cut after rowid " << cut;
  }
  EXPECT_EQ(idea_stats(conn, "2026-09-01T00:00:00.000Z", {.after = last}), IdeaStats{});
}

TEST_F(RepoLists, LookupsOfOneRow) {
  const std::string t = "2026-09-02T00:00:00.000Z";
  const std::string live = put_task(kCustomColumn, "a3");
  const std::string trashed = put_item({.stage = "todo", .position = "a0", .archived_at = t});
  const std::string sealed = put_item({.stage = "done", .position = "a0", .sealed_at = t});
  const std::string idea = put_idea();
  const std::string missing = ulid::mint();

  EXPECT_EQ(select_live_item_stage(conn, live), kCustomColumn);
  EXPECT_EQ(select_live_task_position(conn, live), "a3");
  // The live lookups answer for tasks on the board only, so an idea gives nullopt just like a
  // trashed, sealed or missing row.
  for (const auto& id : {trashed, sealed, idea, missing}) {
    EXPECT_EQ(select_live_item_stage(conn, id), std::nullopt);
    EXPECT_EQ(select_live_task_position(conn, id), std::nullopt);
  }
  EXPECT_EQ(select_item_stage(conn, trashed), "todo");
  EXPECT_EQ(select_item_stage(conn, missing), std::nullopt);
  EXPECT_EQ(select_item_content(conn, idea), "一条");
  // Two levels of optional: the outer one says whether there is a result, the inner one whether
  // the item is in the trash.
  auto stage_archived = select_item_stage_archived(conn, trashed);
  ASSERT_TRUE(stage_archived);
  EXPECT_EQ(stage_archived->archived_at, t);
  EXPECT_EQ(select_item_stage_archived(conn, idea)->archived_at, std::nullopt);

  auto where = locate_item(conn, sealed);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->stage, "done");
  // The archived and sealed flags are separate: a sealed task outside the trash reports sealed
  // alone.
  EXPECT_FALSE(where->archived);
  EXPECT_TRUE(where->sealed);
  EXPECT_TRUE(locate_item(conn, trashed)->archived);
  EXPECT_EQ(locate_item(conn, missing), std::nullopt);
}

// A live task without a key raises an error instead of giving nullopt, so nullopt keeps its one
// meaning: no live task with this id.
TEST_F(RepoLists, KeylessLiveTaskPositionIsAWrongColumnType) {
  const std::string keyless = put_task("todo", "a0");
  trusted([&] { exec(conn, "UPDATE items SET position = NULL WHERE id = ?1", {keyless}); });
  EXPECT_EQ(test::sql_error([&] { select_live_task_position(conn, keyless); }).kind(), SqlErrorKind::WrongColumnType);
}

TEST_F(RepoLists, HistoryAndPicturesOfAnItem) {
  const std::string id = capture_note(conn, "一");
  update_content(conn, id, "二");
  update_content(conn, id, "二");  // the same text archives nothing
  update_content(conn, id, "三");
  // History holds the replaced texts, newest first. The current text 三 is not among them, so three
  // different texts leave two entries.
  auto history = list_note_history(conn, id);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].content, "二");
  EXPECT_EQ(history[1].content, "一");
  EXPECT_TRUE(list_note_history(conn, "nobody").empty());

  const Bytes png = {0x89, 'P', 'N', 'G'};
  EXPECT_EQ(insert_image_row(conn, "IMG2", id, 2, png, "image/png"), 1);
  // Inserted second but with seq 1, so the list must follow seq and not the order of insertion.
  EXPECT_EQ(insert_image_row(conn, "IMG1", id, 1, Bytes{0xFF, 0xD8, 0xFF}, "image/jpeg"), 1);
  auto images = list_item_images(conn, id);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].id, "IMG1");
  EXPECT_EQ(images[1].seq, 2);
  EXPECT_EQ(images[1].mime, "image/png");
  auto data = select_image(conn, "IMG2");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, png);
  EXPECT_EQ(select_image_item_id(conn, "IMG2"), id);
  EXPECT_EQ(select_image(conn, "none"), std::nullopt);
  EXPECT_EQ(select_image_item_id(conn, "none"), std::nullopt);
  EXPECT_TRUE(list_item_images(conn, "nobody").empty());
}

}  // namespace
}  // namespace qv::repo
