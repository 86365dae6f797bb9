// The semantic audit: every row against what the log yields.
#include <fmt/format.h>

#include "audit/boot_audit.h"
#include "audit/boot_audit_int.h"
#include "base/util/sha256.h"
#include "notebook/board_audit.h"
#include "replay/replay_images.h"
#include "replay/replay_shape.h"

namespace qv::sync::boot {
namespace {

using detail::fail_if_any;

// The label for the registers of the main database; audit_semantics passes it together with
// Schema::Own.
constexpr std::string_view kLocal = "本库";

// Two separate findings on set_field ops: first those whose entity is unknown altogether, then
// those whose create exists but is not older than they are. The second count does not look at
// orphans, because it needs a create to compare with.
void audit_dependencies(const Conn& conn, EntityTable of) {
  int64_t n = count_orphan_set_fields(conn, of);
  fail_if_any(n, fmt::format("导入后语义审计:{} 条 {} set_field 指向无行且无 tombstone 的实体(孤儿,live 挂起),整体回滚",
                             n, of.entity));
  n = count_set_fields_before_create(conn, of);
  fail_if_any(n, fmt::format("导入后语义审计:{} 条 {} set_field 的 create 晚于它(set-before-create,live 挂起),整体回滚",
                             n, of.entity));
}

// Steps 4 to 13: links, pictures, columns, stages and comments against their parents. Counts A
// and B (parents created after the op) are taken early but reported only when the orphan and
// column checks between found nothing.
void audit_parents(const Conn& conn) {
  // A link op has two parents, and one missing parent is enough to make it an orphan.
  int64_t n = count_orphan_link_ops(conn);
  fail_if_any(n, fmt::format("导入后语义审计:{} 条 link op 的 item_id/topic_id 无行且无 tombstone(孤儿,live 挂起),整体回滚", n));
  // Held back until the end, so a late parent is reported only when no orphan, column, stage or
  // comment check has thrown before it.
  const int64_t late_links = count_link_ops_before_create(conn);
  const int64_t late_images = count_image_adds_before_create(conn);
  n = count_orphan_image_adds(conn);
  fail_if_any(n, fmt::format("导入后语义审计:{} 条 image_add 的宿主无行且无更早 tombstone(孤儿,live 挂起),整体回滚", n));
  n = count_orphan_column_ops(conn);
  fail_if_any(n, fmt::format("导入后语义审计:{} 条 board_column op 指向无行且无 create 背书的列(孤儿,live 挂起),整体回滚", n));
  n = count_column_ops_before_create(conn);
  fail_if_any(n, fmt::format("导入后语义审计:{} 条 board_column op 的 create 晚于它(set-before-create,live 挂起),整体回滚", n));
  // This runs after the column checks, so a stage that names an unknown column is reported only
  // once the column ops themselves hold together.
  n = count_item_stages_without_column(conn);
  fail_if_any(n, fmt::format("导入后语义审计:{} 条 item op 的 stage 指向本库没有行的看板列(live 挂起),整体回滚", n));
  n = count_orphan_comment_creates(conn);
  fail_if_any(n, fmt::format("导入后语义审计:{} 条 comment create 的宿主无行且无更早 tombstone(孤儿,live 挂起),整体回滚", n));
  n = count_comment_creates_before_item(conn);
  fail_if_any(n, fmt::format("导入后语义审计:{} 条 comment create 的宿主 create 晚于它(live 挂起),整体回滚", n));
  // Both kinds share one finding and one total: 2 late link ops and 1 late image_add are reported
  // as 3.
  fail_if_any(late_links + late_images,
              fmt::format("导入后语义审计:{} 条 link/image_add 的父 create 晚于它(依赖倒序,live 挂起),整体回滚",
                          late_links + late_images));
}

// Steps 14 and 15: one pass per entity computes every field's count; the first field in the
// table's order with a mismatch is the finding.
template <size_t N>
void audit_fields(const FieldMismatches<N>& found, const std::array<LwwField, N>& fields, std::string_view entity) {
  // counts[i] belongs to fields[i]; the pairing holds because the count functions fill the array
  // in the order of the same field table. Reordering one without the other would name the wrong
  // column in the text.
  for (size_t i = 0; i < N; ++i)
    fail_if_any(found.counts[i],
                fmt::format("导入后语义审计:有 {} 的 {} 终态与自身日志的 LWW 结果不符(快照与日志矛盾),整体回滚", entity,
                            fields[i].column));
}

// The reverse of the birth backing check: there a row lacks its create, here a create lacks its
// row although no tombstone explains the absence.
void audit_live_rows(const Conn& conn, EntityTable of) {
  const int64_t n = count_live_entities_without_row(conn, of);
  fail_if_any(n, fmt::format("导入后语义审计:{} 个有 create op 且未 tombstone 的 {} 无行(快照与日志矛盾),整体回滚", n,
                             of.entity));
}

// Reads the whole first column into memory and finishes the statement before returning, so the
// caller can run further statements while it walks the list.
std::vector<std::string> texts_of(const Conn& conn, std::string_view sql) {
  Stmt stmt(conn, sql);
  stmt.bind({});
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.row().text(0));
  return out;
}

// Keeps a missing counter row apart from a counter of 0 in the finding: "None" against "Some(0)".
std::string counter_form(const std::optional<int64_t>& counter) {
  return counter ? fmt::format("Some({})", *counter) : std::string("None");
}

// One item's pictures against the log's numbering; throws the finding.
void audit_item_numbering(const Conn& conn, const std::string& item_id) {
  std::optional<replay::EffectiveNumbering> numbering;
  // The numbering code reports its refusals as OpError; they are turned into Error here, the type
  // that callers of an audit are told to expect.
  try {
    numbering = replay::image_effective_numbers(conn, item_id);
  } catch (const replay::OpError& e) {
    throw Error(e.text());
  }
  // Without any numbered picture there is nothing to compare, so the counter is not looked at
  // either.
  if (!numbering || numbering->by_image.empty()) return;
  // A tombstoned item skips the counter check alone; picture rows of it are still compared below.
  if (!exists_item_tombstone(conn, item_id)) {
    const std::optional<int64_t> counter = select_image_counter(conn, item_id);
    // The counter may run ahead of the log but not behind it. With a highest number of 5, a
    // counter of 5 or 7 passes, while 4 or a missing row is a finding.
    if (!counter || *counter < numbering->highest)
      throw Error(fmt::format("导入后语义审计:item {} 的「图N」counter {} < 日志高水位 {}(快照损坏/伪造),整体回滚", item_id,
                              counter_form(counter), numbering->highest));
  }
  for (const auto& [image_id, number] : numbering->by_image) {
    const std::optional<int64_t> seq = select_image_seq(conn, image_id);
    // A picture that the log numbers but that has no row is skipped; whether a row may be absent
    // is not decided here.
    if (seq && *seq != number.seq)
      throw Error(fmt::format("导入后语义审计:图 {} 行 seq {} != 日志 reconcile 有效编号 {}(快照与日志矛盾),整体回滚",
                              image_id, *seq, number.seq));
  }
}

}  // namespace

// The order carries meaning. Duplicate births are ruled out first, since the later joins of rows
// to their create or image_add expect one op per row. Unbacked rows come next, because the field
// and picture checks look only at rows that have such an op and would pass the others unseen.
void audit_semantics(const Conn& conn) {
  with_storage_text([&] {
    audit_create_multiplicity(conn);
    // The sum decides and the six parts go into the text, so the finding shows which tables are
    // affected.
    const UnbackedCounts u = count_unbacked_rows(conn);
    fail_if_any(u.sum(), fmt::format("导入后语义审计:存在无 op 背书的行(item {} / topic {} / link {} / image {} / comment {} / "
                                     "board_column {})——严格纪元下每行必有恰一条 create/link_add/image_add "
                                     "背书(pre-0020 遗产先在锚点压实;看板列的六个内置种子是 schema 提供的、按 id "
                                     "显式豁免),整体回滚",
                                     u.item, u.topic, u.link, u.image, u.comment, u.board_column));
    audit_dependencies(conn, kItems);
    audit_dependencies(conn, kTopics);
    audit_parents(conn);
    // These compare only rows that exist; entities with a create and no row are left to
    // audit_live_rows below.
    audit_fields(count_item_field_mismatches(conn), ITEM_LWW_FIELDS, kItems.entity);
    audit_fields(count_topic_field_mismatches(conn), TOPIC_LWW_FIELDS, kTopics.entity);
    audit_live_rows(conn, kItems);
    audit_live_rows(conn, kTopics);
    board::audit_column_log(conn, Schema::Own, kLocal);
    audit_link_or_set(conn);
    audit_image_numbering(conn);
    audit_image_payloads(conn);
    audit_space_profile(conn, Schema::Own, kLocal);
    audit_device_profile(conn, Schema::Own, kLocal);
    audit_comments(conn, Schema::Own, kLocal);
  });
}

// Running this first lets the other checks speak of "the" create of an entity.
void audit_create_multiplicity(const Conn& conn) {
  with_storage_text([&] {
    const int64_t n = count_duplicate_creates(conn);
    fail_if_any(n, fmt::format("导入后语义审计:{} 个实体有重复 create/image_add(每实体恰一条),整体回滚", n));
  });
}

void audit_link_or_set(const Conn& conn) {
  with_storage_text([&] {
    // Link rows without any link_add are left out of this side; count_unbacked_rows is the check
    // that finds them.
    const std::vector<std::string> table = texts_of(
        conn,
        "SELECT lt.item_id || ':' || lt.topic_id FROM item_topic lt WHERE EXISTS (SELECT 1 FROM oplog o WHERE o.entity "
        "= 'link' AND o.kind = 'link_add' AND o.entity_id = lt.item_id || ':' || lt.topic_id) ORDER BY 1");
    // A link_add is live when no link_remove of the same link lists its op id under "observed",
    // and neither its item nor its topic has a tombstone. With adds A1 and A2 and a remove that
    // observed only A1, A2 keeps the link alive. A remove without "observed" counts as an empty
    // list and removes nothing. DISTINCT folds several live adds of one link into one entry.
    const std::vector<std::string> log = texts_of(
        conn,
        "SELECT DISTINCT a.entity_id FROM oplog a WHERE a.entity = 'link' AND a.kind = 'link_add' AND NOT EXISTS ( "
        "SELECT 1 FROM oplog r, json_each(COALESCE(json_extract(r.payload, '$.observed'), '[]')) je WHERE r.entity = "
        "'link' AND r.kind = 'link_remove' AND r.entity_id = a.entity_id AND je.value = a.op_id) AND NOT EXISTS "
        "(SELECT 1 FROM oplog it WHERE it.entity = 'item' AND it.kind = 'tombstone' AND it.entity_id = "
        "json_extract(a.payload, '$.item_id')) AND NOT EXISTS (SELECT 1 FROM oplog tt WHERE tt.entity = 'topic' AND "
        "tt.kind = 'tombstone' AND tt.entity_id = json_extract(a.payload, '$.topic_id')) ORDER BY 1");
    // Both lists are sorted, so comparing them element by element compares the sets. The text
    // gives only the sizes, which can be equal when the members differ.
    if (table != log)
      throw Error(fmt::format("导入后语义审计:标签关联终态与自身日志的 OR-set 结果不符(表 {} 条 vs 日志存活 {} 条),整体回滚",
                              table.size(), log.size()));
  });
}

void audit_image_numbering(const Conn& conn) {
  with_storage_text([&] {
    const int64_t n = count_bad_image_counters(conn, replay::kMaxImageSeq);
    fail_if_any(n, fmt::format("导入后语义审计:{} 个「图N」counter 越界(<0 或 > 上限 {}),整体回滚", n, replay::kMaxImageSeq));
    // The items come from the log rather than from the rows, so an item whose pictures have all
    // lost their rows still has its counter checked.
    const std::vector<std::string> items = texts_of(
        conn, "SELECT DISTINCT json_extract(payload, '$.item_id') FROM oplog WHERE entity = 'image' AND kind = 'image_add'");
    for (const std::string& item_id : items) audit_item_numbering(conn, item_id);
  });
}

void audit_image_payloads(const Conn& conn) {
  with_storage_text([&] {
    // The cheap comparisons run first; hashing starts only after items, MIME types, lengths and
    // tombstones agree.
    int64_t n = count_image_payload_mismatch(conn);
    fail_if_any(n, fmt::format("导入后语义审计:{} 张图的行 item_id/mime 与其 image_add op 不符,整体回滚", n));
    n = count_image_length_mismatch(conn);
    fail_if_any(n, fmt::format("导入后语义审计:{} 张图的字节长度与 image_add 声明不符,整体回滚", n));
    n = count_image_tombstone_item_mismatch(conn);
    fail_if_any(n, fmt::format("导入后语义审计:{} 条 image_tombstone 的 item_id 与其 image_add 不符,整体回滚", n));
    // One picture's bytes at a time, each hashed once.
    Stmt stmt(conn,
              "SELECT r.id, r.data, json_extract(o.payload, '$.sha256') FROM item_image r JOIN oplog o ON o.entity = "
              "'image' AND o.kind = 'image_add' AND o.entity_id = r.id");
    stmt.bind({});
    while (stmt.step()) {
      const Row r = stmt.row();
      const std::optional<std::string> declared = r.text_or_null(2);
      // The hash is optional in the op: a picture that declares none is passed over before its
      // bytes are read.
      if (!declared) continue;
      const Bytes data = r.bytes(1);
      // The digests are compared as text, so the declared one must be written in the same form as
      // sha256_hex writes it.
      if (util::sha256_hex(data) != *declared)
        throw Error(fmt::format("导入后语义审计:图 {} 的字节 sha256 与 image_add 声明不符,整体回滚", r.text(0)));
    }
  });
}

// The steps narrow down. Op coordinates come first, then the number of rows, then rows against
// ops, and the name last. No row and no op is a valid state: the space was never named.
void audit_space_profile(const Conn& conn, Schema schema, std::string_view label) {
  with_storage_text([&] {
    auto count = [&](SpaceCount c) { return count_space_audit(conn, schema, c); };
    // This has to precede the name check, whose statement takes the newest set_field without
    // filtering on the field.
    const int64_t bad = count(SpaceCount::BadOps);
    fail_if_any(bad, fmt::format("space 语义审计({}):{} 条 space op 词汇/坐标非法(单例寄存器只认 set_field/profile/name),整体回滚",
                                 label, bad));
    // Comparing both counts also catches a single row under a wrong key: rows is 1 and keyed is 0.
    const int64_t rows = count(SpaceCount::Rows), keyed = count(SpaceCount::KeyedRows);
    if (rows > 1 || rows != keyed)
      throw Error(fmt::format("space 语义审计({}):space_profile 有 {} 行(其中规范键 {})——恰零或一行且 key='profile',整体回滚",
                              label, rows, keyed));
    const int64_t ops = count(SpaceCount::Ops);
    if (rows == 1 && ops == 0)
      throw Error(fmt::format("space 语义审计({}):space_profile 有行但无任何 space op 背书(行在无 op),整体回滚", label));
    if (rows == 0 && ops > 0)
      throw Error(fmt::format("space 语义审计({}):有 {} 条 space op 但 space_profile 无行(op 在行缺),整体回滚", label, ops));
    // With no row there is no name to compare, so the statement is not run.
    if (rows == 1 && count(SpaceCount::NameMismatch) > 0)
      throw Error(fmt::format("space 语义审计({}):space_profile.name 与日志 LWW 赢家不符(状态与日志矛盾),整体回滚", label));
  });
}

void audit_device_profile(const Conn& conn, Schema schema, std::string_view label) {
  with_storage_text([&] {
    struct Check {
      DeviceCount count;
      const char* text;
    };
    // The order matters. The alias check takes the newest set_field without looking at its field,
    // which BadOps has settled before. A row with a NULL alias and no op would also pass the alias
    // check, so RowsWithoutOps must run ahead of it.
    static constexpr Check kChecks[] = {
        {DeviceCount::BadOps,
         "device 语义审计({}):{} 条 device op 词汇/坐标非法(寄存器只认 set_field/alias,entity_id 须为规范 device_id),整体回滚"},
        {DeviceCount::BadRowIds, "device 语义审计({}):{} 行 device_profile 的 device_id 非规范形,整体回滚"},
        {DeviceCount::RowsWithoutOps, "device 语义审计({}):{} 行 device_profile 无任何 device op 背书(行在无 op),整体回滚"},
        {DeviceCount::DevicesWithoutRow, "device 语义审计({}):{} 台设备有 device op 但 device_profile 无行(op 在行缺),整体回滚"},
        {DeviceCount::AliasMismatch, "device 语义审计({}):{} 行 device_profile.alias 与日志 LWW 赢家不符(状态与日志矛盾),整体回滚"},
    };
    for (const Check& check : kChecks) {
      const int64_t n = count_device_audit(conn, schema, check.count);
      // The text is chosen at run time, so its placeholders are not checked at compile time. Each
      // entry must take the label first and the count second.
      fail_if_any(n, fmt::format(fmt::runtime(check.text), label, n));
    }
  });
}

void audit_comments(const Conn& conn, Schema schema, std::string_view label) {
  with_storage_text([&] {
    struct Check {
      CommentCount count;
      const char* text;
    };
    // A row without a create also counts as unlike its create, so the missing create is checked
    // first and gets the more exact text.
    static constexpr Check kChecks[] = {
        {CommentCount::RowsWithoutCreate, "comment 语义审计({}):{} 条留言无 create op 背书(行在无 op),整体回滚"},
        {CommentCount::LiveWithoutRow,
         "comment 语义审计({}):{} 条有 create、宿主未死、自身未 tombstone 的留言无行(快照与日志矛盾),整体回滚"},
        {CommentCount::RowsUnlikeCreate, "comment 语义审计({}):{} 条留言的行内容与自身 create op 不符(状态与日志矛盾),整体回滚"},
    };
    for (const Check& check : kChecks) {
      const int64_t n = count_comment_audit(conn, schema, check.count);
      fail_if_any(n, fmt::format(fmt::runtime(check.text), label, n));
    }
  });
}

}  // namespace qv::sync::boot
