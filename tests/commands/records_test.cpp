/*
 * Pins the JSON text of the records that commands answer with, down to key order and the form of
 * absent values. The first test compares one value of each shape with a literal text, going
 * through the value tree: answer_json builds it and answer_text prints it. The second test takes
 * that route as the reference for answer_text_of, which writes long lists without the tree, and
 * feeds it texts that are hard to escape or are not valid UTF-8.
 */
#include "commands/records.h"

#include <gtest/gtest.h>

#include "platform/ascii_json.h"

namespace qv::commands {
namespace {

// This is the tree route, kept separate from answer_text_of so that the two can be compared in the
// list test.
template <class T>
std::string text_of(const T& value) {
  return answer_text(answer_json(value));
}

TEST(RecordsTest, GoldenTexts) {
  // The quote, the backslash, the newline and the control byte each need an escape, while the
  // Chinese character must come through as it is.
  const std::string tricky = "a\"b\\c\nd\x01中";
  // The initialisers follow the fields of the row, not the keys of the answer: the creation time
  // stands after five absent values here but is the fourth key in the text. The topic is given
  // three values, and its "kind" comes out as null.
  repo::TaskRow task{"T1", "买菜", "todo", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     "2026-01-02T03:04:05.006Z", {{"P1", "家", "#ff0000"}}};
  comments::CommentPage empty_page;
  // The cursor is a pair of time and id, and it is written as an array of two strings rather than
  // as an object.
  comments::CommentPage page{{{"C1", "评", "2026-01-01T00:00:00.000Z", std::nullopt}}, comments::CommentCursor{"2026-01-01T00:00:00.000Z", "C1"}, false};
  sync::SyncStatus status;
  status.state = "off";
  // A roster that was fetched and is empty must stay distinct from one not fetched: the first is
  // written as [], the second as null.
  sync::SyncStatus fetched = status;
  fetched.roster = std::vector<sync::RosterEntry>{};
  struct Case {
    const char* name;
    std::string got, want;
  };
  // An absent value is mostly written as null, but an idea's "rowid" key is left out altogether
  // when it has no value. Variants name their alternative in a "kind" or "outcome" key beside its
  // fields. The status answer keeps a fixed key order, while the status event has its keys sorted.
  // The integrated join is cut to 41 characters, which is exactly the text up to and including the
  // id "main", because the full status is covered by another row.
  const std::vector<Case> cases = {
      {"escapes", text_of(repo::InboxNote{"I1", tricky, "t"}),
       R"({"id":"I1","content":"a\"b\\c\nd\u0001中","created_at":"t"})"},
      {"idea without topics", text_of(repo::IdeaRow{"I1", "x", "t", "inbox", std::nullopt, {}, std::nullopt}),
       R"({"id":"I1","content":"x","created_at":"t","stage":"inbox","born_device":null,"topics":[]})"},
      {"idea of a page", text_of(repo::IdeaRow{"I1", "x", "t", "inbox", std::nullopt, {}, 42}),
       R"({"id":"I1","content":"x","created_at":"t","stage":"inbox","born_device":null,"topics":[],"rowid":42})"},
      {"task", text_of(task),
       R"({"id":"T1","title":"买菜","status":"todo","created_at":"2026-01-02T03:04:05.006Z","due_on":null,)"
       R"("priority":null,"sealed_at":null,"done_at":null,"born_device":null,)"
       R"("topics":[{"id":"P1","title":"家","color":"#ff0000","kind":null}]})"},
      {"topic node", text_of(repo::TopicNode{{"P1", "家", std::nullopt, "a0", "人"}, {}}),
       R"({"id":"P1","title":"家","color":null,"position":"a0","kind":"人","notes":[]})"},
      {"search hit", text_of(repo::SearchHit{"I1", "x", "t", "sealed", {"家"}}),
       R"({"id":"I1","content":"x","created_at":"t","status":"sealed","topics":["家"]})"},
      {"column", text_of(board::BoardColumn{"todo", "待办", "task", false, false, false, 0, false}),
       R"({"id":"todo","title":"待办","kind":"task","system":false,"title_overridden":false,"deleted":false,)"
       R"("live_items":0,"deletable":false})"},
      {"empty comment page", text_of(empty_page), R"({"rows":[],"next_cursor":null,"has_more":false})"},
      {"comment page", text_of(page),
       R"({"rows":[{"id":"C1","content":"评","created_at":"2026-01-01T00:00:00.000Z","born_device":null}],)"
       R"("next_cursor":["2026-01-01T00:00:00.000Z","C1"],"has_more":false})"},
      {"counts", text_of(std::map<std::string, int64_t>{{"B", 2}, {"A", 1}}), R"({"A":1,"B":2})"},
      {"status", text_of(status),
       R"({"configured":false,"state":"off","account_id":null,"device_id":null,"server_url":null,)"
       R"("peers_online":0,"error":null,"frozen":[],"quarantined":[],"poison_breaker":null,"suspended":0,)"
       R"("skew":false,"clock_skew":false,"lan_warning":null,"lan_disabled":[],"lan_peers":0,"ops_notice":null,)"
       R"("roster":null})"},
      {"roster fetched empty", answer_json(fetched)["roster"].dump(), "[]"},
      {"status event, sorted", sync_status_event_text("main", status),
       R"({"space":"main","status":{"account_id":null,"clock_skew":false,"configured":false,"device_id":null,)"
       R"("error":null,"frozen":[],"lan_disabled":[],"lan_peers":0,"lan_warning":null,"ops_notice":null,)"
       R"("peers_online":0,"poison_breaker":null,"quarantined":[],"roster":null,"server_url":null,"skew":false,)"
       R"("state":"off","suspended":0}})"},
      {"join integrated", text_of(JoinSpaceResult{JoinIntegrated{SpaceView{"main", std::nullopt, status, true}, {"名字暂读不到"}}}).substr(0, 41),
       R"({"kind":"integrated","space":{"id":"main")"},
      {"join needs restart", text_of(JoinSpaceResult{JoinPublishedNeedsRestart{"S1", "坏"}}),
       R"({"kind":"published_needs_restart","space_id":"S1","error":"坏"})"},
      {"move images pending", text_of(move_item::MoveOutcome{move_item::ImagesPending{2}}),
       R"({"outcome":"images_pending","count":2})"},
      {"move dangling", text_of(move_item::MoveOutcome{move_item::DanglingRefs{{1, 3}}}),
       R"({"outcome":"dangling_refs","seqs":[1,3]})"},
      {"moved", text_of(move_item::MoveOutcome{move_item::Moved{"N1", true}}),
       R"({"outcome":"moved","new_id":"N1","source_already_gone":true})"},
      {"gate allowed", text_of(sync::transport::ColumnGateView::Allowed),
       R"({"can_manage":true,"reason":null,"blocked_by":null})"},
      {"gate peers", text_of(sync::transport::ColumnGateView::Peers),
       R"({"can_manage":false,"reason":"这个空间已加入账户,自定义看板列要等账户里全部设备都升到支持它的版本才能用","blocked_by":"peers"})"},
      {"device identity", text_of(DeviceIdentityView{"D1", {{"D1", "我的"}, {"D2", std::nullopt}}}),
       R"({"this_device":"D1","devices":[{"device_id":"D1","alias":"我的"},{"device_id":"D2","alias":null}]})"},
      {"hotkeys", text_of(app::HotkeyConfig{"Ctrl+Alt+N", "Ctrl+Alt+M"}), R"({"capture":"Ctrl+Alt+N","notebook":"Ctrl+Alt+M"})"},
      {"backup failed row", text_of(BackupFailedRow{"main", "坏", std::nullopt, std::nullopt}),
       R"({"space_id":"main","message":"坏","leftover_kind":null,"leftover_path":null})"},
      {"backup status", text_of(BackupStatusView{false, "/b", std::nullopt, "restore", false, std::nullopt}),
       R"({"configured":false,"dir":"/b","blocked":null,"busy":"restore","awaiting_ceremony":false,"problem":null})"},
      {"backup file", text_of(BackupFileView{"/b/x.qvbak", "x.qvbak", 10, std::nullopt}),
       R"({"path":"/b/x.qvbak","file_name":"x.qvbak","bytes":10,"modified_ms":null})"},
      {"auto status", text_of(AutoBackupStatusView{}),
       R"({"enabled":false,"every_minutes":1440,"keep":3,"last_success_at":null,"last_result":null,"problem":null,)"
       R"("pending_notice":null,"released":[],"retry":[]})"},
      {"empty list", text_of(std::vector<repo::IdeaRow>{}), "[]"},
      {"absent optional", text_of(std::optional<std::string>{}), "null"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each wrong text with its case
  // name.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The long lists are written straight from their rows; their text is the value tree's, byte for
// byte, whatever their texts hold, and their ASCII form is that text made ASCII.
TEST(RecordsTest, ListsWrittenFromRowsEqualTheTreeText) {
  const std::vector<std::string> texts = {
      "",         "plain",   "第 1 条想法:记下来再说", "引号\"与\\反斜杠", "换行\n制表\t\x01\x1f", "\x7f留着",
      "\xff坏",  "截断\xe4\xb8", "\xc0\x80过长", "\xed\xa0\x80代理", "\xf4\x90\x80\x80超界", "🐳",
  };
  std::vector<repo::IdeaRow> ideas;
  std::vector<repo::TaskRow> tasks;
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string& x = texts[k];
    std::vector<repo::TopicChip> chips;
    // The number of topics cycles through 0, 1 and 2, so the list separators are met in each
    // state. The first topic has no colour and the second uses the text under test as its colour:
    // k = 5 gives P0 without one and P1 with "\x01\x1f" among its characters only if that text
    // holds them.
    for (size_t n = 0; n < k % 3; ++n) chips.push_back({"P" + std::to_string(n), x, n ? std::optional<std::string>(x) : std::nullopt});
    // Odd rows carry the optional values and even rows leave them out, so both forms stand side by
    // side in one list. Row 1 gets the rowid 1000003 and row 2 has no such key.
    ideas.push_back({"I" + x, x, "t", "inbox", k % 2 ? std::optional<std::string>(x) : std::nullopt, chips,
                     k % 2 ? std::optional<int64_t>(k * 1000003) : std::nullopt});
    tasks.push_back({"T" + x, x, "todo", x, k % 2 ? std::optional<int64_t>(-7) : std::nullopt, std::nullopt, x, x, x, chips});
  }
  // Both sides start from the same rows, so a difference can only come from the direct writer and
  // the tree treating a value differently.
  EXPECT_EQ(answer_text_of(ideas), text_of(ideas));
  EXPECT_EQ(answer_text_of(tasks), text_of(tasks));
  EXPECT_EQ(answer_text_of(std::vector<repo::IdeaRow>{}), "[]");
  // The ASCII form is checked against a conversion of the finished tree text, so escaping while
  // writing must match escaping afterwards, broken bytes included.
  EXPECT_EQ(answer_text_of(ideas, TextForm::Ascii), platform::ascii_json(text_of(ideas)));
  EXPECT_EQ(answer_text_of(tasks, TextForm::Ascii), platform::ascii_json(text_of(tasks)));
  EXPECT_EQ(answer_text_of(std::vector<repo::TaskRow>{}, TextForm::Ascii), "[]");
}

}  // namespace
}  // namespace qv::commands
