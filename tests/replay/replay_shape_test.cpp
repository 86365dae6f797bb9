/*
 * Sends hand-built ops through validate_op_shape and checks both outcomes: the kind and full text
 * of a refusal, and the typed members that an accepted op hands on. The payload builders start
 * from a payload that passes and let a row change one member, so that the verdict can be pinned on
 * that member. The verdict table turns a thrown OpError into an optional, while typed_of unpacks
 * the returned TypedOp by its alternative. The last two tests call render_diagnostic and
 * check_canonical_timestamp directly, without an op around them.
 */
#include "replay/replay_shape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "oplog/remote_op.h"
#include "util/field_set.h"

namespace qv::replay {
namespace {

using nlohmann::json;

// The two ids differ only in their last character, so a test that mixes up item and topic, or an
// op's own id and its item, still sees unequal strings.
constexpr const char* kUlid = "01J00000000000000000000AB1";
constexpr const char* kUlid2 = "01J00000000000000000000AB2";

// Members of extra replace a default of the same name or are added beside them: {{"priority", 4}}
// adds a fifth member, {{"stage", kUlid2}} replaces the fourth builder's value instead. Nothing
// can be left out this way, so a row that needs a missing member erases it from the returned copy.
json item_create(json extra = json::object()) {
  json p = {{"content", "x"}, {"created_at", "2026-09-01T08:00:00.000Z"}, {"stage", "inbox"}, {"born_stage", "inbox"}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}
using test::set;
// The defaults sit inside the limits that the table probes: seq 1 is the lowest accepted value,
// and the hash is 64 lower-case hex digits.
json image(json extra = json::object()) {
  json p = {{"item_id", kUlid}, {"seq", 1}, {"mime", "image/png"}, {"bytes", 10}, {"sha256", std::string(64, 'a')}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}
// These are exactly the four members that a comment create must have. Unlike an item create, it is
// refused for any fifth one, so extra may replace values here but an added name turns the payload
// into a refused one.
json comment(json extra = json::object()) {
  json p = {{"item_id", kUlid}, {"content", "c"}, {"created_at", "2026-09-01T08:00:00.000Z"}, {"born_device", nullptr}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}
// Takes no overrides; a row that needs another kind changes its own copy of the result.
json column() {
  return {{"title", "T"}, {"kind", "task"}, {"system", false}, {"position", "a6"},
          {"created_at", "2026-09-01T08:00:00.000Z"}};
}

// One row of the verdict table. The name only labels failures, and text is compared only when
// verdict is set, so accepted rows leave it empty.
struct Case {
  const char* name;
  std::string entity, kind, entity_id;
  json payload;
  std::optional<OpErrorKind> verdict;  // none: accepted
  std::string text;
};

// The refusal, or nothing when the op passed.
std::optional<OpError> verdict_of(const RemoteOp& op) {
  // Only OpError counts as a refusal. Any other exception passes through and fails the test
  // instead of being taken for a verdict.
  try {
    validate_op_shape(op);
  } catch (const OpError& refusal) {
    return refusal;
  }
  return std::nullopt;
}

// Unsupported is expected when the entity/kind pair or the field of a set_field is unknown, with
// case counting: item/Create is unknown. Invalid is expected when the words are known but an id, a
// value or the set of members breaks a rule, including a set_field on a known field that is fixed
// at birth, such as born_device.
constexpr auto kUnsupported = OpErrorKind::UnsupportedVocab;
constexpr auto kInvalid = OpErrorKind::InvalidOp;

// Refusal texts are compared whole, so the rendering of the offending value is pinned too. It
// takes several forms: JSON such as 2.0 or "abc", the bare string as in a10, or the Some(...) and
// None form. A change to any message has to be made here as well.
TEST(ReplayShape, VerdictTable) {
  // The limit is 204800 bytes, which is 200 × 1024, so this is the shortest text that must be
  // refused. Topic and column titles are both held to it.
  const std::string big(204801, 'x');
  // Many rows stand on either side of a limit. A space name of 200 bytes passes and 201 is
  // refused; seq fails at 0 and at 1000001. February 29 passes in 2000, a multiple of 400, but not
  // in 2100, a multiple of 100 only. Number type matters as well as value: priority 2.0 and seq
  // 1.0 are refused though they equal whole numbers. The literal "a\x01" "b" is split because a
  // hex escape takes every hex digit that follows, and b is one.
  const std::vector<Case> cases = {
      {"upper-case entity", "Item", "create", kUlid, item_create(), kUnsupported, "未知 op entity/kind:Item/create"},
      {"upper-case kind", "item", "Create", kUlid, item_create(), kUnsupported, "未知 op entity/kind:item/Create"},
      {"space create", "space", "create", "profile", json::object(), kUnsupported, "未知 op entity/kind:space/create"},
      {"array payload", "item", "create", kUlid, json::array(), kInvalid, "payload 的 content 期待字符串,收到:None"},
      {"extra member", "item", "create", kUlid, item_create({{"color", "red"}}), std::nullopt, ""},
      {"born_device null", "item", "create", kUlid, item_create({{"born_device", nullptr}}), std::nullopt, ""},
      {"born_device abc", "item", "create", kUlid, item_create({{"born_device", "abc"}}), kInvalid,
       "item born_device 期待 26 位规范 ULID 或 null:\"abc\""},
      {"unknown strict stage", "item", "create", kUlid, item_create({{"stage", kUlid2}}), std::nullopt, ""},
      {"no stage", "item", "create", kUlid, [] { auto p = item_create(); p.erase("stage"); return p; }(), kInvalid,
       "item create 缺 stage"},
      {"priority 2.0", "item", "create", kUlid, item_create({{"priority", 2.0}}), kInvalid,
       "item priority 期待 1/2/3 或 null:2.0"},
      {"priority 4", "item", "set_field", kUlid, set("priority", 4), kInvalid, "item priority 期待 1/2/3 或 null:4"},
      {"priority null", "item", "set_field", kUlid, set("priority", nullptr), std::nullopt, ""},
      {"leap day 2024", "item", "set_field", kUlid, set("due_on", "2024-02-29"), std::nullopt, ""},
      {"leap day 2000", "item", "set_field", kUlid, set("due_on", "2000-02-29"), std::nullopt, ""},
      {"no leap 2100", "item", "set_field", kUlid, set("due_on", "2100-02-29"), kInvalid,
       "item due_on 期待规范日历日 YYYY-MM-DD 或 null:\"2100-02-29\""},
      {"no leap 2023", "item", "set_field", kUlid, set("due_on", "2023-02-29"), kInvalid,
       "item due_on 期待规范日历日 YYYY-MM-DD 或 null:\"2023-02-29\""},
      {"day 00", "item", "set_field", kUlid, set("due_on", "2024-02-00"), kInvalid,
       "item due_on 期待规范日历日 YYYY-MM-DD 或 null:\"2024-02-00\""},
      {"month 13", "item", "set_field", kUlid, set("due_on", "2024-13-01"), kInvalid,
       "item due_on 期待规范日历日 YYYY-MM-DD 或 null:\"2024-13-01\""},
      {"short month", "item", "set_field", kUlid, set("due_on", "2024-1-01"), kInvalid,
       "item due_on 期待规范日历日 YYYY-MM-DD 或 null:\"2024-1-01\""},
      {"position valid key", "item", "set_field", kUlid, set("position", "a0V"), std::nullopt, ""},
      {"position null", "item", "create", kUlid, item_create({{"position", nullptr}}), std::nullopt, ""},
      // Loose-looking keys that are no fractional key are refused: they would reach key_between.
      {"position a10", "item", "set_field", kUlid, set("position", "a10"), kInvalid,
       "item position 字符串不符 frindex 键形态(首字母 + 全字母数字):a10"},
      {"position b0 on create", "item", "create", kUlid, item_create({{"position", "b0"}}), kInvalid,
       "item position 字符串不符 frindex 键形态(首字母 + 全字母数字):b0"},
      {"position number", "item", "set_field", kUlid, set("position", 5), kInvalid,
       "item position 期待合法 frindex 键或 null(严格纪元):5"},
      {"field color", "item", "set_field", kUlid, set("color", "x"), kUnsupported, "item set_field 不认识的字段:color"},
      {"field born_device", "item", "set_field", kUlid, set("born_device", nullptr), kInvalid,
       "item 字段 born_device 是出生/史实字段,协议禁 set_field"},
      {"done_at null", "item", "set_field", kUlid, set("done_at", nullptr), kInvalid,
       "done_at 期待 RFC3339 字符串(只增不清,不接受 null):null"},
      {"no value", "item", "set_field", kUlid, json{{"field", "content"}}, kInvalid, "payload 缺 value 键"},
      {"tombstone with member", "item", "tombstone", kUlid, json{{"x", 1}}, std::nullopt, ""},
      {"topic title too long", "topic", "set_field", kUlid, set("title", big), kInvalid,
       "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"topic create title too long", "topic", "create", kUlid, json{{"title", big}, {"created_at", "t"}}, kInvalid,
       "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"topic position null", "topic", "set_field", kUlid, set("position", nullptr), kInvalid,
       "topic 字段 position 不接受 null(排序键永不清)"},
      {"comment tombstone null", "comment", "tombstone", kUlid, nullptr, kInvalid,
       "comment tombstone 的 payload 必须是空对象,收到:null"},
      {"seq 0", "image", "image_add", kUlid2, image({{"seq", 0}}), kInvalid, "image_add 的 seq 越界(1..=1000000):0"},
      {"seq 1000001", "image", "image_add", kUlid2, image({{"seq", 1000001}}), kInvalid,
       "image_add 的 seq 越界(1..=1000000):1000001"},
      {"seq 1.0", "image", "image_add", kUlid2, image({{"seq", 1.0}}), kInvalid, "payload 的 seq 期待整数,收到:1.0"},
      {"bytes over", "image", "image_add", kUlid2, image({{"bytes", 33554433}}), kInvalid,
       "image_add 的 bytes 越界:33554433"},
      {"upper hex", "image", "image_add", kUlid2, image({{"sha256", std::string(64, 'A')}}), kInvalid,
       "image_add 的 sha256 必带且为 64 位小写 hex(严格纪元),收到:Some(String(\"" + std::string(64, 'A') + "\"))"},
      {"upper mime", "image", "image_add", kUlid2, image({{"mime", "IMAGE/PNG"}}), kInvalid,
       "image_add 的 mime 不在白名单:IMAGE/PNG"},
      {"comment fifth member", "comment", "create", kUlid2, comment({{"extra", 1}}), kInvalid,
       "comment create 的 payload 必须恰含 [\"item_id\", \"content\", \"created_at\", \"born_device\"],收到:"
       "[\"born_device\", \"content\", \"created_at\", \"extra\", \"item_id\"]"},
      {"comment no fraction", "comment", "create", kUlid2, comment({{"created_at", "2026-09-01T08:00:00Z"}}), kInvalid,
       "comment created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:2026-09-01T08:00:00Z"},
      {"comment offset", "comment", "create", kUlid2, comment({{"created_at", "2026-09-01T16:00:00.000+08:00"}}),
       kInvalid,
       "comment created_at 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:"
       "2026-09-01T16:00:00.000+08:00"},
      {"comment ok", "comment", "create", kUlid2, comment(), std::nullopt, ""},
      {"column create todo", "board_column", "create", "todo", column(), kInvalid,
       "board_column create 的 entity_id 必须是 26 位严格 ULID(六个种子不发 create),收到:todo"},
      {"column kind idea", "board_column", "create", kUlid, [] { auto c = column(); c["kind"] = "idea"; return c; }(),
       kInvalid, "board_column create 的 kind 只能是 'task'(用户建不出灵感列),收到:Some(String(\"idea\"))"},
      {"column ok", "board_column", "create", kUlid, column(), std::nullopt, ""},
      {"set on inbox", "board_column", "set_field", "inbox", set("title", "x"), kInvalid,
       "board_column inbox 是系统列(灵感两列),永不接受任何 op(不变量 2)"},
      {"set on todo", "board_column", "set_field", "todo", set("title", "x"), std::nullopt, ""},
      {"column title too long", "board_column", "set_field", "todo", set("title", big), kInvalid,
       "内容太长(204801 字节,上限 204800 字节、约 6 万字)——超长文本请拆条或存文件"},
      {"space name 201", "space", "set_field", "profile", set("name", std::string(201, 'n')), kInvalid,
       "space name 超长(201 字节 > 上限 200)"},
      {"space name 200", "space", "set_field", "profile", set("name", std::string(200, 'n')), std::nullopt, ""},
      {"space id", "space", "set_field", "x", set("name", "n"), kInvalid,
       "space op 的 entity_id 必须是 'profile'(单例寄存器),收到:x"},
      {"topic kind control", "topic", "set_field", kUlid, set("kind", "a\x01" "b"), kInvalid,
       "topic kind 不得含控制字符(含 NUL):a\x01" "b"},
      {"topic kind 101", "topic", "set_field", kUlid, set("kind", std::string(101, 'k')), kInvalid,
       "topic kind 超长(101 字节 > 上限 100)"},
      {"space name leading space", "space", "set_field", "profile", set("name", " 家"), kInvalid,
       "space name 带首尾空白(非规范): 家"},
      {"space name empty", "space", "set_field", "profile", set("name", ""), kInvalid, "space name 不得为空串(清名用 null)"},
      {"topic kind tab end", "topic", "set_field", kUlid, set("kind", "ab\t"), kInvalid,
       "topic kind 带首尾空白(非规范):ab\t"},
      {"link id mismatch", "link", "link_add", std::string(kUlid) + ":" + kUlid, json{{"item_id", kUlid}, {"topic_id", kUlid2}},
       kInvalid, std::string("link op 的 entity_id 与 payload 不一致:") + kUlid + ":" + kUlid + " vs " + kUlid + ":" + kUlid2},
      {"remove without observed", "link", "link_remove", std::string(kUlid) + ":" + kUlid2,
       json{{"item_id", kUlid}, {"topic_id", kUlid2}}, kInvalid,
       "link_remove 的 observed 必带且为字符串数组(严格纪元),收到:None"},
      {"remove observed number", "link", "link_remove", std::string(kUlid) + ":" + kUlid2,
       json{{"item_id", kUlid}, {"topic_id", kUlid2}, {"observed", {"a", 1}}}, kInvalid,
       "link_remove 的 observed 必带且为字符串数组(严格纪元),收到:Some(Array [String(\"a\"), Number(1)])"},
  };
  // A row is judged in two steps: first whether the op was refused at all, then, for a refusal,
  // its kind and text.
  for (const Case& c : cases) {
    // RemoteOp takes entity_id before kind, while Case lists kind before entity_id. All of them
    // are strings, so swapping the two would still compile.
    RemoteOp op{kUlid, "", c.entity, c.entity_id, c.kind, c.payload, 1};
    auto verdict = verdict_of(op);
    // ASSERT rather than EXPECT, since the lines below dereference c.verdict and need both
    // optionals to agree. A mismatch therefore ends the whole table, and the rows after it do not
    // run.
    ASSERT_EQ(verdict.has_value(), c.verdict.has_value()) << c.name << ": " << (verdict ? verdict->what() : "");
    if (!verdict) continue;
    EXPECT_EQ(verdict->kind(), *c.verdict) << c.name;
    EXPECT_EQ(verdict->text(), c.text) << c.name;
  }
}

// Validates an op that should pass and returns the alternative the caller names. ASSERT_* cannot
// be used in a function that returns a value, so a wrong alternative is recorded by EXPECT_TRUE
// and a default Typed is returned, which keeps std::get from throwing. A refused op is not caught
// here: its OpError leaves through the caller.
template <class Typed>
Typed typed_of(const std::string& entity, const std::string& kind, const std::string& entity_id, const json& payload) {
  RemoteOp op{kUlid, "", entity, entity_id, kind, payload, 1};
  TypedOp typed = validate_op_shape(op);
  EXPECT_TRUE(std::holds_alternative<Typed>(typed)) << entity << "/" << kind << " gave alternative " << typed.index();
  return std::holds_alternative<Typed>(typed) ? std::get<Typed>(typed) : Typed{};
}

// What an accepted op carries is what replay writes: members in their own slots, an absent or null
// member as NULL, a set_field value converted to its column's type.
TEST(ReplayShape, AcceptedOpsCarryTheirCheckedValues) {
  // Covers both ways of having no value: born_stage is sent as null, and the other four optional
  // members are not sent at all.
  ItemCreate bare = typed_of<ItemCreate>("item", "create", kUlid, item_create({{"born_stage", nullptr}}));
  // std::tie compares the members in place with literals of another type, so no expected struct
  // has to be built. forward_as_tuple holds references to temporaries and is valid only within
  // this one expression.
  EXPECT_EQ(std::tie(bare.content, bare.created_at, bare.stage),
            std::forward_as_tuple("x", "2026-09-01T08:00:00.000Z", "inbox"));
  EXPECT_FALSE(bare.born_stage || bare.due_on || bare.position || bare.born_device || bare.priority);
  // Gives each optional member a distinct value, so that one stored in its neighbour's slot would
  // show.
  ItemCreate full = typed_of<ItemCreate>(
      "item", "create", kUlid,
      item_create({{"due_on", "2024-02-29"}, {"priority", 2}, {"position", "a0V"}, {"born_device", kUlid2}}));
  EXPECT_EQ(full.born_stage, "inbox");
  EXPECT_EQ(full.due_on, "2024-02-29");
  EXPECT_EQ(full.position, "a0V");
  EXPECT_EQ(full.born_device, kUlid2);
  EXPECT_EQ(full.priority, 2);
  // The bare op left priority out; this one sends it as an explicit null, which must give the same
  // result.
  EXPECT_FALSE(typed_of<ItemCreate>("item", "create", kUlid, item_create({{"priority", nullptr}})).priority);

  // The expected value names its variant alternative by its exact type: int64_t for a number,
  // std::string for text, std::monostate for null. Variants of different alternatives never
  // compare equal, so a priority carried as the text "3" would fail against int64_t{3}.
  struct FieldCase {
    std::string entity, entity_id, field;
    json value;
    FieldValue expected;
  };
  // The range binds directly to the temporary vector, which therefore lives until the loop ends.
  // Null is accepted for the topic's color here, although the verdict table refuses it for the
  // topic's position.
  for (const FieldCase& c : std::vector<FieldCase>{
           {"item", kUlid, "priority", 3, int64_t{3}},
           {"item", kUlid, "due_on", nullptr, std::monostate{}},
           {"item", kUlid, "stage", kUlid2, std::string(kUlid2)},
           {"topic", kUlid, "kind", "项目", std::string("项目")},
           {"topic", kUlid, "color", nullptr, std::monostate{}},
           {"board_column", "todo", "position", "a7", std::string("a7")},
           {"space", "profile", "name", nullptr, std::monostate{}},
           {"device", kUlid2, "alias", "书房", std::string("书房")},
       }) {
    RemoteOp op{kUlid, "", c.entity, c.entity_id, "set_field", set(c.field.c_str(), c.value), 1};
    TypedOp typed = validate_op_shape(op);
    // The alternative is recognised by having field and value members, so one lambda serves the
    // set_field types of all five entities. The branch must be if constexpr: std::visit
    // instantiates the lambda for every alternative, and one without those members would not
    // compile in the first branch.
    std::visit(
        [&](const auto& v) {
          if constexpr (requires { v.field; v.value; }) {
            EXPECT_EQ(v.field, c.field) << c.entity;
            EXPECT_EQ(v.value, c.expected) << c.entity << " " << c.field;
          } else {
            ADD_FAILURE() << c.entity << " set_field gave alternative " << typed.index();
          }
        },
        typed);
  }
  // The visit above accepts any alternative with field and value, so it cannot tell one entity's
  // type from another's. This line names the type expected for a space.
  EXPECT_TRUE(std::holds_alternative<SpaceSetField>(
      validate_op_shape(RemoteOp{kUlid, "", "space", "profile", "set_field", set("name", "家"), 1})));

  // A link's entity_id is the item id, a colon and the topic id, in that order. The payload has to
  // repeat the same pair, or the op is refused as in the mismatch row of the table.
  const std::string link = std::string(kUlid) + ":" + kUlid2;
  LinkRemove remove = typed_of<LinkRemove>("link", "link_remove", link,
                                           json{{"item_id", kUlid}, {"topic_id", kUlid2}, {"observed", {"A", "B"}}});
  EXPECT_EQ(std::tie(remove.item_id, remove.topic_id), std::forward_as_tuple(kUlid, kUlid2));
  // Vector equality also pins the order: observed must come out as it was sent, A before B.
  EXPECT_EQ(remove.observed, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(typed_of<LinkAdd>("link", "link_add", link, json{{"item_id", kUlid}, {"topic_id", kUlid2}}).topic_id,
            kUlid2);

  // Uses a second accepted mime type, so the test would notice a fixed image/png in place of the
  // member that was sent.
  ImageAdd add = typed_of<ImageAdd>("image", "image_add", kUlid2, image({{"mime", "image/webp"}}));
  EXPECT_EQ(std::tie(add.item_id, add.seq, add.mime, add.bytes, add.sha256),
            std::forward_as_tuple(kUlid, 1, "image/webp", 10, std::string(64, 'a')));
  // The builder sends born_device as null; an id takes its place here so that there is a value to
  // carry over.
  CommentCreate comment_op = typed_of<CommentCreate>("comment", "create", kUlid2, comment({{"born_device", kUlid2}}));
  EXPECT_EQ(std::tie(comment_op.item_id, comment_op.content, comment_op.created_at),
            std::forward_as_tuple(kUlid, "c", "2026-09-01T08:00:00.000Z"));
  EXPECT_EQ(comment_op.born_device, kUlid2);
  ColumnCreate column_op = typed_of<ColumnCreate>("board_column", "create", kUlid, column());
  EXPECT_EQ(std::tie(column_op.title, column_op.kind, column_op.position, column_op.created_at),
            std::forward_as_tuple("T", "task", "a6", "2026-09-01T08:00:00.000Z"));
  typed_of<ColumnTombstone>("board_column", "tombstone", "doing", json::object());
  typed_of<CommentTombstone>("comment", "tombstone", kUlid, json::object());
  typed_of<TopicTombstone>("topic", "tombstone", kUlid, json::object());
  EXPECT_EQ(typed_of<ImageTombstone>("image", "image_tombstone", kUlid2, json{{"item_id", kUlid}}).item_id, kUlid);
}

TEST(ReplayShape, DiagnosticRenderingOfAnObject) {
  // The members are written b first but rendered a first, because nlohmann::json keeps object keys
  // sorted. The null inside the array is a JSON value and renders as Null, while a null pointer
  // means there is no value at all and renders as None.
  json value = {{"b", true}, {"a", {nullptr}}};
  EXPECT_EQ(render_diagnostic(&value), "Some(Object {\"a\": Array [Null], \"b\": Bool(true)})");
  EXPECT_EQ(render_diagnostic(nullptr), "None");
}

// Every four-digit year is a timestamp; an offset that carries the instant past either end makes
// a text that is not canonical, never a crash.
TEST(ReplayShape, CanonicalTimestampsOfEveryFourDigitYear) {
  const std::string not_canonical = "c 必须是定宽规范串 YYYY-MM-DDTHH:MM:SS.sssZ(恰 24 字节,UTC),收到:";
  struct TimestampCase {
    const char* text;
    bool canonical;
  };
  // The 1677 and 2262 rows lie just outside what a signed 64-bit count of nanoseconds from 1970
  // can hold; its upper end is 23:47:16.854775807 on that day, and the row asks for .855. In the
  // last two rows the local year has four digits but the UTC instant does not fit: 23:30 at -01:00
  // is 00:30 on the first day of year 10000, and 00:30 at +01:00 falls in the year before 0000.
  for (const TimestampCase& c : {TimestampCase{"0000-01-01T00:00:00.000Z", true},
                                 TimestampCase{"0005-01-01T00:00:00.000Z", true},
                                 TimestampCase{"1677-09-21T00:12:43.145Z", true},
                                 TimestampCase{"2262-04-11T23:47:16.855Z", true},
                                 TimestampCase{"2300-01-01T00:00:00.000Z", true},
                                 TimestampCase{"9999-12-31T23:59:59.999Z", true},
                                 TimestampCase{"9999-12-31T23:30:00.000-01:00", false},
                                 TimestampCase{"0000-01-01T00:30:00.000+01:00", false}}) {
    auto refusal = check_canonical_timestamp("c", c.text);
    // The check returns its refusal text instead of throwing, and an empty optional means
    // canonical. The second arm is spelled as an optional because nullopt and a string have no
    // common type.
    EXPECT_EQ(refusal, c.canonical ? std::nullopt : std::optional<std::string>(not_canonical + c.text)) << c.text;
  }
  // A five-digit year already fails as a date, so it gets the text for an invalid timestamp and
  // not the one for a valid but non-canonical form.
  EXPECT_EQ(check_canonical_timestamp("c", "10000-01-01T00:00:00.000Z"),
            "c 非合法 RFC3339 时间戳(10000-01-01T00:00:00.000Z):invalid date");
}

}  // namespace
}  // namespace qv::replay
