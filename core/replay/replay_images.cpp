/*
 * Replays picture operations and keeps three things in step with the log: the stored picture rows,
 * each item's number counter, and the picture references in its text. Numbers are computed anew
 * from the logged image_add ops, so the same log gives the same numbers whatever order the ops
 * came in. Applying an add creates no picture row; it only renumbers what is there. The row is
 * made later by apply_image_bytes, once the bytes arrive and match what the add declared. The arms
 * run inside apply_remote_op's transaction, while apply_image_bytes opens its own.
 */
#include "replay/replay_images.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "oplog/clock.h"
#include "base/error.h"
#include "oplog/recorders.h"
#include "oplog/remote_op.h"
#include "replay/replay_registers.h"
#include "replay/replay_shape.h"
#include "replay/replay_steps_int.h"
#include "notebook/repo.h"
#include "base/repo_time.h"
#include "base/trusted_write.h"
#include "base/util/sha256.h"
#include "base/util/text.h"

namespace qv::replay {

using Kind = ApplyOutcome::Kind;

// ---- readers ---------------------------------------------------------------------------------

std::optional<std::string> select_item_content_max_hlc(const Conn& conn, std::string_view item_id) {
  // An aggregate without GROUP BY yields one row even when nothing matches, so "no such op" shows
  // up as a null and not as a missing row. A create counts as a write of the text.
  return query_row(conn,
                   "SELECT MAX(hlc) FROM oplog WHERE entity = 'item' AND entity_id = ?1 AND (kind = 'create' OR "
                   "(kind = 'set_field' AND json_extract(payload, '$.field') = 'content'))",
                   {item_id}, [](const Row& r) { return r.text_or_null(0); });
}

std::string select_item_content(const Conn& conn, std::string_view item_id) {
  return query_row(conn, "SELECT content FROM items WHERE id = ?1", {item_id}, [](const Row& r) { return r.text(0); });
}

// Two levels of absence: the outer one means the log has no add for this picture, the inner one
// that the add has no item_id.
std::optional<std::optional<std::string>> select_image_add_item_id(const Conn& conn, std::string_view image_id) {
  return query_row_opt(conn,
                       "SELECT json_extract(payload, '$.item_id') FROM oplog WHERE entity = 'image' AND entity_id = ?1 "
                       "AND kind = 'image_add' LIMIT 1",
                       {image_id}, [](const Row& r) { return r.text_or_null(0); });
}

std::optional<std::string> select_image_tombstone_other_item(const Conn& conn, std::string_view image_id,
                                                             std::string_view item_id) {
  // In SQL a comparison with NULL is not true, so a tombstone without an item_id does not match
  // and the column read below is not null.
  return query_row_opt(conn,
                       "SELECT json_extract(payload, '$.item_id') FROM oplog WHERE entity = 'image' AND entity_id = ?1 "
                       "AND kind = 'image_tombstone' AND json_extract(payload, '$.item_id') != ?2 LIMIT 1",
                       {image_id, item_id}, [](const Row& r) { return r.text(0); });
}

int64_t count_image_adds(const Conn& conn, std::string_view image_id) {
  return query_int(conn, "SELECT COUNT(*) FROM oplog WHERE entity = 'image' AND entity_id = ?1 AND kind = 'image_add'",
                   {image_id});
}

// ---- numbering -------------------------------------------------------------------------------

std::optional<EffectiveNumbering> image_effective_numbers(const Conn& conn, std::string_view item_id,
                                                          std::string_view skip_op_id) {
  struct Add {
    std::string image_id, hlc;
    int64_t seq;
  };
  // Adds of tombstoned pictures are read too, so deleting a picture does not free its number or
  // shift the others. The stamp order decides who keeps a contested number. skip_op_id leaves out
  // one add, which gives the numbering as it was before that op.
  auto adds = storage_read([&] {
    return query_rows(conn,
                      "SELECT entity_id, hlc, json_extract(payload, '$.seq') FROM oplog WHERE entity = 'image' AND "
                      "kind = 'image_add' AND json_extract(payload, '$.item_id') = ?1 AND op_id != ?2 ORDER BY hlc",
                      {item_id, skip_op_id}, [](const Row& r) { return Add{r.text(0), r.text(1), r.integer(2)}; });
  });
  if (adds.empty()) return std::nullopt;
  EffectiveNumbering numbering;
  std::set<int64_t> taken;
  int64_t highest = std::min_element(adds.begin(), adds.end(), [](auto& a, auto& b) { return a.seq < b.seq; })->seq - 1;
  // The earliest add keeps the number it claims; a later one that finds it taken goes one past the
  // highest number given so far. Adds claiming 1, 1, 2 in stamp order get 1, then 2, then 3,
  // because the second add has already used 2. Adds claiming 5, 2, 5 get 5, 2 and 6.
  for (const Add& add : adds) {
    int64_t seq = add.seq;
    if (taken.count(seq)) {
      // Tested before adding one, so a collision when highest has already reached kMaxImageSeq is
      // refused and no number above the limit is handed out.
      if (highest > kMaxImageSeq - 1)
        throw_invalid(fmt::format("「图N」有效编号超上限 {}(撞号顺延)", kMaxImageSeq));
      seq = highest + 1;
    }
    taken.insert(seq);
    highest = std::max(highest, seq);
    numbering.by_image[add.image_id] = {seq, add.hlc};
  }
  numbering.highest = highest;
  return numbering;
}

namespace {

void sort_largest_first(std::vector<RenumberEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.new_seq > b.new_seq; });
}

}  // namespace

// Brings the counter and the stored rows of one item into line with the log, and returns the rows
// that moved. The counter only rises: max() keeps a larger last_seq that is already there.
// Pictures without a row are not in the result, which is why apply_image_add compares whole
// numberings as well.
std::vector<RenumberEntry> reconcile_item_images(const Conn& conn, std::string_view item_id) {
  auto numbering = image_effective_numbers(conn, item_id);
  if (!numbering) return {};
  try {
    exec(conn,
         "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, ?2) "
         "ON CONFLICT(item_id) DO UPDATE SET last_seq = max(last_seq, excluded.last_seq)",
         {item_id, numbering->highest});
  } catch (const SqlError& e) {
    throw_write_failure(fmt::format("「图N」编号水位推平失败({})", item_id), e);
  }
  struct Stored {
    std::string id;
    int64_t seq;
  };
  auto rows = storage_read([&] {
    return query_rows(conn, "SELECT id, seq FROM item_image WHERE item_id = ?1", {item_id},
                      [](const Row& r) { return Stored{r.text(0), r.integer(1)}; });
  });
  std::vector<RenumberEntry> entries;
  for (const Stored& row : rows) {
    auto found = numbering->by_image.find(row.id);
    if (found != numbering->by_image.end() && found->second.seq != row.seq)
      entries.push_back({row.id, found->second.add_hlc, row.seq, found->second.seq});
  }
  // The order matters when numbers shift upwards. With moves 1→2 and 2→3, the picture going to 3
  // is written first and leaves 2 empty; the other way round, two pictures of the item would both
  // hold 2 in between.
  sort_largest_first(entries);
  for (const RenumberEntry& entry : entries) {
    try {
      exec(conn, "UPDATE item_image SET seq = ?1 WHERE id = ?2", {entry.new_seq, entry.image_id});
    } catch (const SqlError& e) {
      throw_write_failure(
          fmt::format("「图N」顺延改号失败({} {}→{})", entry.image_id, entry.old_seq, entry.new_seq), e);
    }
  }
  return entries;
}

// ---- references in text ----------------------------------------------------------------------

namespace {

constexpr std::string_view kPictureMark = "图";

// Calls on_ref(start of 图, end of the digits, number) for each reference, in text order.
template <class Fn>
void for_each_ref(std::string_view text, Fn&& on_ref) {
  size_t pos = 0;
  while ((pos = text.find(kPictureMark, pos)) != std::string_view::npos) {
    size_t digits = pos + kPictureMark.size(), end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    int64_t number = 0;
    // The mark alone, with no digit right after it, is no reference. Digits too long for int64_t
    // make from_chars report an error, and the text is then passed over.
    if (end > digits) {
      auto [ptr, ec] = std::from_chars(text.data() + digits, text.data() + end, number);
      if (ec == std::errc() && ptr == text.data() + end) on_ref(pos, end, number);
    }
    // Resuming just behind the mark is enough, as digits cannot contain another mark.
    pos = digits;
  }
}

}  // namespace

std::set<int64_t> scan_image_refs(std::string_view text) {
  std::set<int64_t> found;
  for_each_ref(text, [&](size_t, size_t, int64_t n) { found.insert(n); });
  return found;
}

// Replaces all references in one pass over the original text, so a new number is not mapped a
// second time: with 1→2 and 2→3, "图1 图2" becomes "图2 图3". The digits are replaced as a whole, so
// with 7→8 "图007" becomes "图8". Gives nothing when no reference is in the map, which lets the
// caller skip the write.
std::optional<std::string> scan_image_refs(std::string_view text, const std::map<int64_t, int64_t>& renumber) {
  std::string out;
  size_t copied = 0;
  bool replaced = false;
  for_each_ref(text, [&](size_t start, size_t end, int64_t n) {
    auto found = renumber.find(n);
    if (found == renumber.end()) return;
    // copied is the end of the last replaced reference; the untouched text between it and this one
    // is carried over first.
    out.append(text.substr(copied, start - copied));
    out += fmt::format("{}{}", kPictureMark, found->second);
    copied = end;
    replaced = true;
  });
  if (!replaced) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

bool rewrite_content_image_refs(const Conn& conn, clock::Clock& clock, std::string_view item_id,
                                const clock::Hlc& replayed, const std::vector<RenumberEntry>& entries) {
  auto text_hlc = select_item_content_max_hlc(conn, item_id);
  if (!text_hlc) return false;
  // Only the device that last wrote the text corrects it; the others receive the correction.
  if (clock::Hlc::parse(*text_hlc).device_id != clock.device_id()) return false;
  // Only pictures that existed when the text was last written can be meant by it.
  std::map<int64_t, int64_t> renumber;
  // Numbers within one numbering are distinct, so two entries cannot compete for the same old_seq
  // key.
  for (const RenumberEntry& entry : entries)
    if (entry.add_hlc < *text_hlc) renumber[entry.old_seq] = entry.new_seq;
  if (renumber.empty()) return false;
  auto rewritten = scan_image_refs(select_item_content(conn, item_id), renumber);
  if (!rewritten) return false;
  step_or_error([&] { return fmt::format("「图N」正文修正失败({})", item_id); }, [&] {
    exec(conn, "UPDATE items SET content = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
         {*rewritten, item_id});
  });
  // The replayed stamp is observed first so that the correction recorded next gets a greater stamp
  // than the add that caused it. The recorder is given the field's name and not the text, so the
  // row is updated before it runs.
  clock::observe(clock, conn, replayed);
  oplog::record_item_set_fields(conn, clock, item_id, {"content"});
  return true;
}

// ---- arms ------------------------------------------------------------------------------------

namespace {

// The pictures whose effective number differs between two numberings, largest new number first.
std::vector<RenumberEntry> numbering_changes(const std::optional<EffectiveNumbering>& before,
                                             const std::optional<EffectiveNumbering>& after) {
  std::vector<RenumberEntry> changes;
  // An item's first add has no numbering before it, so nothing can have moved. A picture found in
  // only one of the two, such as the one just added, is not a change either.
  if (!before || !after) return changes;
  for (const auto& [id, was] : before->by_image) {
    auto now = after->by_image.find(id);
    if (now != after->by_image.end() && now->second.seq != was.seq)
      changes.push_back({id, was.add_hlc, was.seq, now->second.seq});
  }
  sort_largest_first(changes);
  return changes;
}

}  // namespace

// Example: picture B holds 1 and an add for A arrives, also claiming 1 but with an earlier stamp.
// The numbering goes from B=1 to A=1, B=2, so B's row moves to 2. If this device last wrote the
// text, and did so after B was added, "图1" in it becomes "图2".
ApplyOutcome apply_image_add(const Conn& conn, clock::Clock& clock, const RemoteOp& op, const clock::Hlc& hlc,
                             const ImageAdd& add) {
  const std::string& image_id = op.entity_id;
  const std::string& item_id = add.item_id;
  // A tombstone can be replayed before its add. The two must name the same item;
  // apply_image_tombstone makes the same check for the opposite order of arrival.
  if (auto other = storage_read([&] { return select_image_tombstone_other_item(conn, image_id, item_id); }))
    throw_invalid(fmt::format("image_add 的宿主 {} 与已在场 tombstone 声称的 {} 不一致,拒收", item_id, *other));
  // The op being applied is already in the log, so a first add counts as one.
  if (storage_read([&] { return count_image_adds(conn, image_id); }) != 1)
    throw_invalid(fmt::format("回放异常:image {} 已有 image_add,重复的 add 拒收", image_id));
  if (is_tombstoned(conn, "item", item_id)) return ApplyOutcome::of(Kind::HostTombstoned);
  if (!row_exists(conn, "items", item_id))
    throw_dependency(fmt::format("回放依赖未到:image {} 的宿主 item {} 行缺失且无 tombstone(引擎挂起重试,§5.3)",
                                 image_id, item_id));

  // The text follows the effective numbering, not the stored rows: a picture whose bytes have not
  // arrived here still moves, and a text that names it must move with it.
  auto before = image_effective_numbers(conn, item_id, op.op_id);
  std::vector<RenumberEntry> row_changes = reconcile_item_images(conn, item_id);
  std::vector<RenumberEntry> changes = numbering_changes(before, image_effective_numbers(conn, item_id));
  bool rewritten = false;
  try {
    rewritten = rewrite_content_image_refs(conn, clock, item_id, hlc, changes);
  } catch (const SqlError& e) {
    throw_storage_failure(e);
  } catch (const Error& e) {
    // A logged stamp that does not parse, or a clock failure, ends here as Storage, since the
    // received op is not to blame.
    throw_storage(e.what());
  }
  // Renumbered needs a visible effect, a moved row or a corrected text. If only pictures without a
  // row moved and the text stayed, the plain outcome below is returned. The list reported is the
  // change in effective numbers, so it can name pictures that have no row here.
  if (!row_changes.empty() || rewritten) {
    ApplyOutcome outcome = ApplyOutcome::of(Kind::Renumbered);
    for (const RenumberEntry& c : changes) outcome.renumbered.push_back({c.image_id, c.old_seq, c.new_seq});
    outcome.text_rewritten = rewritten;
    return outcome;
  }
  return ApplyOutcome::of(is_tombstoned(conn, "image", image_id) ? Kind::Tombstoned : Kind::Applied);
}

ApplyOutcome apply_image_tombstone(const Conn& conn, const RemoteOp& op, const ImageTombstone& tombstone) {
  const std::string& item_id = tombstone.item_id;
  // Without a logged add there is nothing to compare, and the tombstone is accepted. The DELETE
  // may then match no row, which still counts as Applied.
  auto add_item = storage_read([&] { return select_image_add_item_id(conn, op.entity_id); });
  if (add_item && *add_item && **add_item != item_id)
    throw_invalid(fmt::format("image_tombstone 的 item_id 与其 add 不一致:{} vs {}", item_id, **add_item));
  try {
    exec(conn, "DELETE FROM item_image WHERE id = ?1", {op.entity_id});
  } catch (const SqlError& e) {
    throw_write_failure(fmt::format("回放 image_tombstone 失败({})", op.entity_id), e);
  }
  return ApplyOutcome::of(Kind::Applied);
}

// ---- bytes -----------------------------------------------------------------------------------

namespace {

using util::sha256_hex;

struct DeclaredAdd {
  std::string item_id, mime;
  int64_t bytes;
  std::optional<std::string> sha256;
};

// Checks the bytes against the logged add, then inserts the row; the caller owns the transaction.
// Verification comes before the tombstone test, so wrong bytes throw even for a deleted picture.
// Bytes for a picture that already has its row change nothing.
ImageBytesOutcome store_image_bytes(const Conn& conn, std::string_view image_id, std::span<const uint8_t> data) {
  auto add = query_row_opt(conn,
                           "SELECT json_extract(payload, '$.item_id'), json_extract(payload, '$.mime'), "
                           "json_extract(payload, '$.bytes'), json_extract(payload, '$.sha256') FROM oplog "
                           "WHERE entity = 'image' AND entity_id = ?1 AND kind = 'image_add' LIMIT 1",
                           {image_id}, [](const Row& r) {
                             return DeclaredAdd{r.text(0), r.text(1), r.integer(2), r.text_or_null(3)};
                           });
  if (!add) throw Error(fmt::format("字节到达但日志无 image_add(引擎只该对已应用的 add 拉字节):{}", image_id));
  if (static_cast<int64_t>(data.size()) != add->bytes)
    throw Error(fmt::format("图字节验货失败({}):长度 {} != op 声明的 {}", image_id, data.size(), add->bytes));
  if (data.size() > static_cast<size_t>(kMaxImageBytes)) throw Error(fmt::format("图字节验货失败({}):超过单图上限", image_id));
  // The hash is compared only when the add declares one; otherwise the length and the size limit
  // are the only checks.
  if (add->sha256 && sha256_hex(data) != *add->sha256) throw Error(fmt::format("图字节验货失败({}):sha256 不符", image_id));
  if (is_tombstoned(conn, "image", image_id) || is_tombstoned(conn, "item", add->item_id))
    return {ImageBytesOutcome::Kind::Discarded};
  if (row_exists(conn, "item_image", image_id)) return {ImageBytesOutcome::Kind::AlreadyPresent};
  if (!row_exists(conn, "items", add->item_id))
    throw Error(fmt::format("字节到达但宿主 item {} 行缺失且无 tombstone(不该发生:add 应用时行必在):{}", add->item_id,
                            image_id));
  // The number is computed now and not taken from the add's payload, because a collision with
  // another add may have moved it. An add that claimed 1 may be stored as 2.
  auto numbering = image_effective_numbers(conn, add->item_id);
  auto found = numbering ? numbering->by_image.find(std::string(image_id)) : decltype(numbering->by_image.end()){};
  // The missing numbering has to be tested first: found is then a default iterator that must not
  // be compared.
  if (!numbering || found == numbering->by_image.end())
    throw Error(fmt::format("「图N」分配表里没有 {}(必是 bug:其 add 已在日志)", image_id));
  int64_t seq = found->second.seq;
  db::TrustedWrite trusted(conn);
  int64_t changed = step_or_error([&] { return fmt::format("旁路建图行失败({},图{})", image_id, seq); }, [&] {
    return repo::insert_image_row(conn, image_id, add->item_id, seq, data, add->mime);
  });
  if (changed != 1) throw Error(fmt::format("旁路建图行失败({}):影响 {} 行", image_id, changed));
  trusted.finish();
  return {ImageBytesOutcome::Kind::Stored, seq};
}

}  // namespace

// Outcomes that store nothing also commit; a throw leaves the scope before the commit and rolls
// back. An OpError, such as the number limit being reached, is rethrown as a plain Error with the
// same text, so its kind does not reach the caller.
ImageBytesOutcome apply_image_bytes(const Conn& conn, std::string_view image_id, std::span<const uint8_t> data) {
  try {
    return with_storage_text([&] {
      Transaction tx(conn, Transaction::Mode::Deferred);
      ImageBytesOutcome outcome = store_image_bytes(conn, image_id, data);
      tx.commit();
      return outcome;
    });
  } catch (const OpError& e) {
    throw Error(e.what());
  }
}

}  // namespace qv::replay
