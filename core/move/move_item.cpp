#include "move/move_item.h"
#include "replay/replay_images.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "notebook/board.h"
#include "base/error.h"
#include "move/move_steps_int.h"
#include "move/picture_buffer.h"
#include "oplog/recorders.h"
#include "replay/replay.h"
#include "notebook/missing_images.h"
#include "base/util/sha256.h"
#include "base/util/ulid.h"
#include "notebook/write_frame.h"

namespace qv::move_item {

namespace {

constexpr std::string_view kColumnContradiction = "条目的列身份自相矛盾";

using util::sha256;
Digest sha256(std::string_view text) {
  return sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<ItemFields> select_item(const Conn& conn, std::string_view item_id) {
  return query_row_opt(conn,
                       "SELECT content, stage, created_at, due_on, priority, archived_at, sealed_at, done_at "
                       "FROM items WHERE id = ?1",
                       {item_id}, [](const Row& r) {
                         return ItemFields{r.text(0),          r.text(1),          r.text(2),
                                           r.text_or_null(3),  r.integer_or_null(4), r.text_or_null(5),
                                           r.text_or_null(6),  r.text_or_null(7)};
                       });
}

// The kind of the item's column; a deleted column still answers with its kind.
std::string column_kind_of(const Conn& conn, std::string_view stage) {
  std::optional<board::ColumnKindState> column = board::column_kind_state(conn, stage);
  if (!column) throw Error(fmt::format("{}:条目指着一个不存在的列「{}」,拒绝移动", kColumnContradiction, stage));
  return column->kind;
}

std::vector<TopicRef> select_topics(const Conn& conn, std::string_view item_id) {
  return query_rows(conn,
                    "SELECT t.id, t.title FROM item_topic it JOIN topics t ON t.id = it.topic_id "
                    "WHERE it.item_id = ?1 ORDER BY t.id",
                    {item_id}, [](const Row& r) { return TopicRef{r.text(0), r.text(1)}; });
}

// The bytes are selected before the mime, which the row stores after them: read first, the bytes
// are read once, and the mime is then found through the pages just walked; read the other way
// round, the mime would walk every page of the picture before the bytes read them again.
constexpr const char* kSelectPictures = "SELECT id, seq, data, mime FROM item_image WHERE item_id = ?1 ORDER BY seq";

// The pictures with their bytes, read once into one buffer sized first (a blob's length is answered
// from its row's header, without its bytes).
std::vector<PictureCopy> select_pictures(const Conn& conn, std::string_view item_id,
                                         std::shared_ptr<const PictureBuffer>& bytes) {
  auto buffer = std::make_shared<PictureBuffer>(static_cast<size_t>(
      query_int(conn, "SELECT COALESCE(SUM(length(data)), 0) FROM item_image WHERE item_id = ?1", {item_id})));
  std::vector<PictureCopy> pictures = query_rows(conn, kSelectPictures, {item_id}, [&](const Row& r) {
    return PictureCopy{r.text(0), r.integer(1), r.text(3), buffer->append(r.blob(2))};
  });
  bytes = std::move(buffer);
  return pictures;
}

// The fingerprint's picture entries, each hashed where SQLite holds its bytes (no copy).
std::vector<SourceFingerprint::Picture> select_picture_prints(const Conn& conn, std::string_view item_id) {
  return query_rows(conn, kSelectPictures, {item_id}, [](const Row& r) {
    const std::span<const uint8_t> data = r.blob(2);
    return SourceFingerprint::Picture{r.text(0), r.integer(1), r.text(3), data.size(), sha256(data)};
  });
}

std::vector<SourceFingerprint::Picture> prints_of(const std::vector<PictureCopy>& pictures) {
  std::vector<SourceFingerprint::Picture> prints;
  prints.reserve(pictures.size());
  for (const PictureCopy& p : pictures) prints.push_back({p.id, p.seq, p.mime, p.data.size(), sha256(p.data)});
  return prints;
}

// The picture entries without reading a picture's bytes. A picture row never changes its bytes or
// its mime (a trigger refuses both; only replay renumbers seq), so a row with the id and length of
// an entry of `known` has its mime and digest too; a row unknown there gets neither, and its id
// alone already makes the fingerprints differ. Only columns stored before the bytes are read:
// length() of a blob is answered from the record header, while reading mime, stored after the
// bytes, would walk the whole overflow chain of a large picture.
std::vector<SourceFingerprint::Picture> prints_trusting(const Conn& conn, std::string_view item_id,
                                                        const std::vector<SourceFingerprint::Picture>& known) {
  return query_rows(
      conn, "SELECT id, seq, length(data) FROM item_image WHERE item_id = ?1 ORDER BY seq", {item_id},
      [&](const Row& r) {
        SourceFingerprint::Picture print{r.text(0), r.integer(1), {}, static_cast<size_t>(r.integer(2)), {}};
        for (const SourceFingerprint::Picture& k : known)
          if (k.id == print.id && k.length == print.length) {
            print.mime = k.mime;
            print.sha256 = k.sha256;
          }
        return print;
      });
}

using PicturePrints = std::function<std::vector<SourceFingerprint::Picture>()>;

// The fingerprint, with the picture entries as `pictures` makes them.
SourceFingerprint fingerprint(const Conn& conn, std::string_view item_id, const PicturePrints& pictures) {
  return with_storage_text([&] {
    SourceFingerprint print;
    std::optional<ItemFields> item = select_item(conn, item_id);
    if (!item) throw SqlError::no_row();
    print.item = std::move(*item);
    print.column_kind = column_kind_of(conn, print.item.stage);
    print.topics = select_topics(conn, item_id);
    print.pictures = pictures();
    print.picture_counter = select_image_counter(conn, item_id);
    auto comments = query_rows(conn, "SELECT id, created_at, content FROM item_comment WHERE item_id = ?1 ORDER BY id",
                               {item_id}, [](const Row& r) {
                                 std::string content = r.text(2);
                                 return SourceFingerprint::Comment{r.text(0), r.text(1), content.size(),
                                                                   sha256(content)};
                               });
    print.comments = std::move(comments);
    return print;
  });
}

}  // namespace

std::string target_stage(std::string_view stage, std::string_view column_kind) {
  if (column_kind == "task") return "todo";
  if (column_kind == "idea" && (stage == "inbox" || stage == "filed")) return std::string(stage);
  throw Error(fmt::format("{}:列「{}」的 kind 是「{}」,这个组合在健康的库里不可能出现,拒绝移动", kColumnContradiction,
                          stage, column_kind));
}

std::string fresh_id(const Conn& conn, std::string_view table, std::string_view entity) {
  std::optional<IdTable> which;
  if (table == "items" && entity == "item") which = IdTable::Items;
  if (table == "item_image" && entity == "image") which = IdTable::Images;
  if (table == "item_comment" && entity == "comment") which = IdTable::Comments;
  if (!which) panic(fmt::format("fresh_id 不认识的表(必是 bug):{}", table));
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string candidate = ulid::mint();
    if (with_storage_text([&] { return count_id_uses(conn, candidate, *which); }) == 0) return candidate;
  }
  throw Error("连续铸出已占用的 ULID(概率上不可能,数据异常)");
}

SourceFingerprint snapshot_source(const Conn& conn, std::string_view item_id) {
  return fingerprint(conn, item_id, [&] { return select_picture_prints(conn, item_id); });
}

PrepareResult prepare_move(const Conn& source, std::string_view item_id) {
  return with_storage_text([&]() -> PrepareResult {
    Transaction tx(source);  // reads one consistent state; rolled back unless Ready
    MovePackage package;
    package.source_item_id = std::string(item_id);
    std::optional<ItemFields> item = select_item(source, item_id);
    if (!item) throw Error("条目不存在");
    package.item = std::move(*item);
    if (package.item.archived_at || package.item.sealed_at)
      throw Error("回收站/成就归档中的条目不能移动(史实轴,先还原)");
    package.column_kind = column_kind_of(source, package.item.stage);
    package.target_stage = target_stage(package.item.stage, package.column_kind);

    if (int64_t pending = sync::engine::missing_images_of_item(source, item_id); pending > 0)
      return ImagesPending{pending};

    package.pictures = select_pictures(source, item_id, package.picture_bytes);
    std::set<int64_t> seqs;
    for (const PictureCopy& picture : package.pictures) seqs.insert(picture.seq);
    std::set<int64_t> dangling;
    for (int64_t ref : replay::scan_image_refs(package.item.content))
      if (!seqs.contains(ref)) dangling.insert(ref);
    if (!dangling.empty()) return DanglingRefs{{dangling.begin(), dangling.end()}};

    package.topics = select_topics(source, item_id);
    package.comments =
        query_rows(source, "SELECT id, content, created_at FROM item_comment WHERE item_id = ?1 ORDER BY id", {item_id},
                   [](const Row& r) { return CommentCopy{r.text(0), r.text(1), r.text(2)}; });
    // Hashed from the bytes just read: the transaction guarantees they are the stored ones.
    package.fingerprint = fingerprint(source, item_id, [&] { return prints_of(package.pictures); });
    tx.commit();
    return package;
  });
}

FinishResult finish_source_item(const Conn& source, clock::Clock& clock, std::string_view id,
                                const std::function<bool()>& unchanged) {
  return with_storage_text([&]() -> FinishResult {
    Transaction tx(source);  // rolled back on a failure
    // Every ending below settles the move: the record of it in flight goes in the same commit.
    auto settle = [&](FinishResult result) {
      forget_move_in_flight(source, id);
      tx.commit();
      return result;
    };
    if (count_item(source, id) == 0) {
      if (count_item_tombstones(source, id) > 0) return settle(AlreadyGone{});
      throw Error(fmt::format("源条目 {} 已消失但日志里没有删除记录(数据异常)", id));
    }
    if (int64_t pending = sync::engine::missing_images_of_item(source, id); pending > 0)
      return settle(Kept{fmt::format("源条目有 {} 张配图字节尚未到齐(稍后重试删除)", pending)});
    if (!unchanged()) return settle(Kept{"源条目在移动期间被改动(内容/标签/配图/状态有变),已保留"});

    // The pictures go first, in a statement of their own. Removed by the item's cascade, every page
    // they free would be journalled for the statement (a cascade behind triggers that may abort), so
    // each picture's bytes would be written once more into a temporary file; on its own the delete
    // cannot abort halfway and needs no such journal. The freed pages are zeroed either way, and so
    // many that most reach the WAL before the commit. A page that reaches the WAL and is then written
    // again in the same transaction is rewritten in place there, and the commit then reads back
    // every later frame to checksum it again: so nothing is written before them (the item's row
    // comes after), and the cache keeps the pages of their rows until they are done with.
    const PictureDeleteCache cache(source, id);
    db::in_step(kDeleteSourceContext, [&] { exec(source, "DELETE FROM item_image WHERE item_id = ?1", {id}); });
    // Outside "inbox" an item may be deleted only from the trash, so it goes there first. The
    // tombstone below is the one operation this write records.
    db::in_step(kDeleteSourcePrepContext, [&] {
      exec(source,
           "UPDATE items SET archived_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1 AND archived_at IS NULL",
           {id});
    });
    const int64_t deleted =
        db::in_step(kDeleteSourceContext, [&] { return exec(source, "DELETE FROM items WHERE id = ?1", {id}); });
    if (deleted != 1) throw Error(fmt::format("删除源条目失败(影响 {} 行)", deleted));
    oplog::record_item_tombstone(source, clock, id);
    return settle(Deleted{});
  });
}

FinishResult finish_on_source(const Conn& source, clock::Clock& clock, const MovePackage& package) {
  const std::string& id = package.source_item_id;
  const SourceFingerprint& expected = package.fingerprint;
  // The pictures' bytes are not read again: see prints_trusting.
  return finish_source_item(source, clock, id, [&] {
    return fingerprint(source, id, [&] { return prints_trusting(source, id, expected.pictures); }) == expected;
  });
}

std::string to_json(const MoveOutcome& outcome) {
  nlohmann::ordered_json out;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Moved>) {
          out["outcome"] = "moved";
          out["new_id"] = o.new_id;
          out["source_already_gone"] = o.source_already_gone;
        } else if constexpr (std::is_same_v<T, CopiedButSourceKept>) {
          out["outcome"] = "copied_but_source_kept";
          out["new_id"] = o.new_id;
          out["reason"] = o.reason;
        } else if constexpr (std::is_same_v<T, CopiedButSourceUnconfirmed>) {
          out["outcome"] = "copied_but_source_unconfirmed";
          out["new_id"] = o.new_id;
          out["error"] = o.error;
        } else if constexpr (std::is_same_v<T, ImagesPending>) {
          out["outcome"] = "images_pending";
          out["count"] = o.count;
        } else {
          out["outcome"] = "dangling_refs";
          out["seqs"] = o.seqs;
        }
      },
      outcome);
  return out.dump();
}

}  // namespace qv::move_item
