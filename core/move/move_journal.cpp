// The record of a move in flight, kept in the source between step 1 and step 3, and the start-up
// that finishes the moves a crash interrupted.
//
// The record's text is a JSON object with sorted members:
//   {"copies":["<ULID>",...],"fingerprint":"<64 hex>","target":"<space id>"}
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sql.h"
#include "base/util/sha256.h"
#include "base/util/text.h"
#include "base/util/ulid.h"
#include "move/move_item.h"
#include "move/move_steps_int.h"
#include "oplog/clock.h"
#include "notebook/write_frame.h"

namespace qv::move_item {

namespace {

// ---- fingerprint encoding: every field length-prefixed, an absent optional as one 0 byte ----

class Encoder {
 public:
  // Eight bytes, highest first, whatever the machine's own byte order: 258 is hashed as six zero
  // bytes, then 1, then 2. The fixed width lets a count or length stand before other data without
  // a separator.
  void number(uint64_t n) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    hash_.update(bytes);
  }
  // The length goes in ahead of the bytes so that neighbouring fields cannot run together: "ab"
  // then "c" hashes differently from "a" then "bc".
  void text(std::string_view t) {
    number(t.size());
    hash_.update({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
  }
  // Goes in without a length, since its size is fixed.
  void digest(const Digest& d) { hash_.update(d); }
  void present(bool is) {
    const uint8_t flag = is ? 1 : 0;
    hash_.update({&flag, 1});
  }
  void optional_text(const std::optional<std::string>& t) {
    present(t.has_value());
    if (t) text(*t);
  }
  // The flag keeps an absent value apart from zero: absent is one 0 byte, while 0 is a 1 byte
  // followed by eight 0 bytes. A negative number is hashed as its two's complement, so -1 gives
  // eight 0xff bytes.
  void optional_integer(const std::optional<int64_t>& n) {
    present(n.has_value());
    if (n) number(static_cast<uint64_t>(*n));
  }
  Digest finish() { return hash_.finish(); }

 private:
  util::Sha256Stream hash_;
};

// ---- the record's text ----

std::string encode(const InFlight& record) {
  // The order of the assignments does not matter: nlohmann::json keeps an object's members sorted
  // by key.
  nlohmann::json out;
  out["target"] = record.target_space_id;
  out["fingerprint"] = util::hex_lower(record.fingerprint);
  out["copies"] = record.copy_ids;
  return out.dump();
}

// Gives none for text that lacks the shape encode() writes. The callers differ in what they do
// then: finish_one drops the record, record_move_in_flight starts a new list of copy ids.
std::optional<InFlight> decode(std::string_view text) {
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so leaves at the next check.
  nlohmann::json in = nlohmann::json::parse(text, nullptr, false);
  if (!in.is_object()) return std::nullopt;
  const auto target = in.find("target"), print = in.find("fingerprint"), copies = in.find("copies");
  // An empty list is refused too: a record names at least one id under which the copy may have
  // been written.
  if (target == in.end() || !target->is_string() || print == in.end() || !print->is_string() ||
      copies == in.end() || !copies->is_array() || copies->empty())
    return std::nullopt;
  InFlight record;
  record.target_space_id = target->get<std::string>();
  std::optional<std::vector<uint8_t>> digest = util::parse_hex(print->get<std::string>());
  // The size must match before the copy below, which writes into a fingerprint of fixed size.
  if (!digest || digest->size() != record.fingerprint.size()) return std::nullopt;
  std::copy(digest->begin(), digest->end(), record.fingerprint.begin());
  for (const nlohmann::json& id : *copies) {
    if (!id.is_string()) return std::nullopt;
    record.copy_ids.push_back(id.get<std::string>());
  }
  return record;
}

// The pointer leads into the caller's vector and is null when no space has this id.
const SpaceAtStart* find_space(const std::vector<SpaceAtStart>& spaces, std::string_view id) {
  for (const SpaceAtStart& space : spaces)
    if (space.space_id == id) return &space;
  return nullptr;
}

// One record at start-up. Returns the note; a storage failure propagates (the record stays).
std::string finish_one(const SpaceAtStart& source, const std::vector<SpaceAtStart>& spaces,
                       const std::vector<std::string>& unopened, const StoredInFlight& stored) {
  const std::string& item = stored.item_id;
  const std::string head = fmt::format("上次把条目 {} 从空间 {} 移走时中断", item, source.space_id);
  std::optional<InFlight> record = decode(stored.value);
  // Without a target or ids there is nowhere to look for a copy, so the source item stays: a
  // possible duplicate is preferred to a possible loss.
  if (!record) {
    forget_move_in_flight(*source.conn, item);
    return fmt::format("{}:移动记录无法解读,已丢弃,源条目保留", head);
  }
  const SpaceAtStart* target = find_space(spaces, record->target_space_id);
  if (!target) {
    // A space that exists but was not opened may still hold the copy, so this branch returns
    // without forgetting the record. A space in neither list can no longer be asked, and its
    // record goes.
    if (std::find(unopened.begin(), unopened.end(), record->target_space_id) != unopened.end())
      return fmt::format("{}:目标空间 {} 这次未装载,移动记录留到下次启动", head, record->target_space_id);
    forget_move_in_flight(*source.conn, item);
    return fmt::format("{}:目标空间 {} 已不在,源条目保留", head, record->target_space_id);
  }
  // Read before the target is searched, because copy_in_target recognises a copy by this value.
  // With no row there is nothing left to delete.
  const std::optional<std::string> created_at = select_item_created_at(*source.conn, item);
  if (!created_at) {
    forget_move_in_flight(*source.conn, item);
    return fmt::format("{}:源条目已不在,移动记录已清除", head);
  }
  // Deleting the source is allowed only once a copy is found; without one the source row is the
  // item itself.
  const std::optional<std::string> copy = copy_in_target(*target->conn, *record, *created_at);
  if (!copy) {
    forget_move_in_flight(*source.conn, item);
    return fmt::format("{}:目标空间 {} 里没有副本,源条目保留", head, record->target_space_id);
  }
  // The source is read and hashed again inside the deleting transaction. If it was edited after
  // the record was made, the digests differ and the item is kept, because the copy lacks that
  // edit. finish_source_item also forgets the record, so no call for that follows here.
  FinishResult finished = finish_source_item(*source.conn, *source.clock, item, [&] {
    return fingerprint_digest(snapshot_source(*source.conn, item)) == record->fingerprint;
  });
  if (const Kept* kept = std::get_if<Kept>(&finished))
    return fmt::format("{}:副本 {} 已在目标空间 {},源条目保留:{}", head, *copy, record->target_space_id, kept->reason);
  return fmt::format("{}:副本 {} 已在目标空间 {},已续完删除源条目", head, *copy, record->target_space_id);
}

}  // namespace

// The order and set of fields are a stored format: a record holds this digest until a later start
// compares it with a new one. Changing either makes pending records mismatch, and their source
// items are then kept. Each list is preceded by its count, so an entry cannot pass from one list
// into the next.
Digest fingerprint_digest(const SourceFingerprint& print) {
  Encoder e;
  const ItemFields& item = print.item;
  e.text(item.content);
  e.text(item.stage);
  e.text(item.created_at);
  e.optional_text(item.due_on);
  e.optional_integer(item.priority);
  e.optional_text(item.archived_at);
  e.optional_text(item.sealed_at);
  e.optional_text(item.done_at);
  e.text(print.column_kind);
  e.number(print.topics.size());
  for (const TopicRef& topic : print.topics) {
    e.text(topic.id);
    e.text(topic.title);
  }
  e.number(print.pictures.size());
  for (const SourceFingerprint::Picture& picture : print.pictures) {
    e.text(picture.id);
    e.number(static_cast<uint64_t>(picture.seq));
    e.text(picture.mime);
    e.number(picture.length);
    e.digest(picture.sha256);
  }
  e.optional_integer(print.picture_counter);
  e.number(print.comments.size());
  for (const SourceFingerprint::Comment& comment : print.comments) {
    e.text(comment.id);
    e.text(comment.created_at);
    e.number(comment.length);
    e.digest(comment.sha256);
  }
  return e.finish();
}

// Tries the ids oldest first. An id without a row yields none, which never equals created_at, so
// an attempt that did not commit is passed over.
std::optional<std::string> copy_in_target(const Conn& target, const InFlight& record, std::string_view created_at) {
  for (const std::string& id : record.copy_ids)
    if (select_item_created_at(target, id) == created_at) return id;
  return std::nullopt;
}

// Reads and replaces the record in one transaction. A first attempt stores [A]; a retry with the
// same target and fingerprint stores [A, B], so a copy that did commit under A is still found. If
// the item or the target has changed, the list starts over with the new id alone.
InFlight record_move_in_flight(const Conn& source, const MovePackage& package, std::string_view target_space_id) {
  const std::string& item = package.source_item_id;
  return in_write_transaction(source, [&] {
    InFlight record{std::string(target_space_id), fingerprint_digest(package.fingerprint), {}};
    if (std::optional<std::string> stored = clock::read_sync_meta(source, move_in_flight_key(item))) {
      std::optional<InFlight> earlier = decode(*stored);
      if (earlier && earlier->target_space_id == record.target_space_id && earlier->fingerprint == record.fingerprint)
        record.copy_ids = std::move(earlier->copy_ids);
    }
    // The new id must be last: write_into_target looks for a copy under all the ids, then writes
    // under the last one.
    record.copy_ids.push_back(ulid::mint());
    put_move_in_flight(source, item, encode(record));
    return record;
  });
}

// Failures are turned into notes so that one space or one entry does not stop the rest. The flag
// in a note is true for a failure and false for a completed ending, even one that kept the source
// item.
std::vector<RecoveryNote> finish_interrupted_moves(const std::vector<SpaceAtStart>& spaces,
                                                   const std::vector<std::string>& unopened) {
  std::vector<RecoveryNote> notes;
  for (const SpaceAtStart& source : spaces) {
    std::vector<StoredInFlight> stored;
    try {
      // The records are collected before any is handled, as finish_one deletes rows from the same
      // table.
      stored = select_moves_in_flight(*source.conn);
    } catch (const SqlError& e) {
      notes.push_back({true, fmt::format("读空间 {} 的移动记录失败:{}", source.space_id, db::sql_error_text(e))});
      continue;
    }
    for (const StoredInFlight& entry : stored) {
      try {
        notes.push_back({false, with_storage_text([&] { return finish_one(source, spaces, unopened, entry); })});
      } catch (const Error& e) {
        notes.push_back({true, fmt::format("续完条目 {} 的移动失败(记录保留,下次启动再试):{}", entry.item_id,
                                           e.what())});
      }
    }
  }
  return notes;
}

}  // namespace qv::move_item
