/*
 * Command results become JSON here by two routes that must agree byte for byte. The answer_json
 * overloads build an ordered value tree, calling each other for nested records, and answer_text
 * turns it into compact text. Lists of ideas and tasks can skip the tree: SizeMembers estimates
 * their length, then TextMembers writes them into one reserved buffer. Both routes take the keys
 * of those rows from members(), so a layout change belongs there and nowhere else.
 */
#include "commands/records.h"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "app/sync_events.h"
#include "app/sync_status_json.h"
#include "base/util/text.h"
#include "platform/ascii_json.h"
#include "sync/transport/status_publish.h"

namespace qv::commands {

namespace {

// Both branches are wrapped in J because a conditional needs one common type. It suits only values
// J can be built from directly; an optional record goes through the answer_json template for
// optionals.
template <class J, class T>
J nullable(const std::optional<T>& value) {
  return value ? J(*value) : J(nullptr);
}

// Starting from J::array() makes an empty list [] where a default-constructed J would be null.
template <class J>
J strings(const std::vector<std::string>& list) {
  J array = J::array();
  for (const std::string& s : list) array.push_back(s);
  return array;
}

template <class J>
std::string compact(const J& value) {
  return app::compact_json(value);
}

// ---- the rows of the long lists, written once for both writers ----------------------------------
// members(w, row) calls w(key, value) for each member in its written order. The value tree writer
// (answer_json) and the text writer (answer_text_of) both take their layout from here.

template <class W>
void members(W& w, const repo::TopicChip& t) {
  w("id", t.id);
  w("title", t.title);
  w("color", t.color);
  // The literal nullptr selects the nullptr_t case in each of the three writers. It gives a chip
  // the same four keys, in the same order, as a TopicRow.
  w("kind", nullptr);
}

// Writes six keys, or seven when rowid is set: an empty rowid drops the key altogether, unlike the
// other optionals, which become null.
template <class W>
void members(W& w, const repo::IdeaRow& i) {
  w("id", i.id);
  w("content", i.content);
  w("created_at", i.created_at);
  w("stage", i.stage);
  w("born_device", i.born_device);
  w("topics", i.topics);
  if (i.rowid) w("rowid", *i.rowid);  // only in a page of the list: with created_at, its rows' key
}

template <class W>
void members(W& w, const repo::TaskRow& t) {
  w("id", t.id);
  // The content goes out under "title" and the stage under "status", whereas an idea keeps
  // "content" and "stage" as its keys.
  w("title", t.content);
  w("status", t.stage);
  w("created_at", t.created_at);
  w("due_on", t.due_on);
  w("priority", t.priority);
  w("sealed_at", t.sealed_at);
  w("done_at", t.done_at);
  w("born_device", t.born_device);
  w("topics", t.topics);
}

// Builds the record's value tree.
struct TreeMembers {
  // Begins as an object, so that a record without members would be {} and not null.
  Json object = Json::object();
  template <class T>
  void operator()(const char* key, const T& value) {
    // The order of the tests decides the form: null, then optionals, recognised by has_value(),
    // then lists, recognised by begin(), then plain values. A std::string has begin() too, so the
    // string_view test keeps it out of the list branch.
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      object[key] = nullptr;
    } else if constexpr (requires { value.has_value(); }) {
      object[key] = nullable<Json>(value);
    } else if constexpr (requires { value.begin(); } && !std::is_convertible_v<T, std::string_view>) {
      object[key] = answer_json(value);
    } else {
      object[key] = value;
    }
  }
};

template <class Row>
Json tree_of(const Row& row) {
  TreeMembers w;
  members(w, row);
  // A member of a local variable is not moved implicitly on return; without std::move the whole
  // tree would be copied.
  return std::move(w.object);
}

// Whether a text is written between quotes as it is: valid UTF-8 without controls, quotes or
// backslashes (nearly every text).
bool plain_text(std::string_view text) {
  // The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative, fall
  // below 0x20 and send every Chinese text down the slow path. The flag spares pure ASCII texts
  // the UTF-8 check.
  bool ascii = true;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == '"' || b == '\\') return false;
    ascii = ascii && b < 0x80;
  }
  return ascii || util::is_valid_utf8(text);
}

// Writes the same bytes as answer_text(answer_json(...)) without building the tree (in the Ascii
// form, the same bytes as ascii_json of them): a plain text is copied as it is; any other text
// goes through the tree writer's own string writer.
class TextMembers {
 public:
  // Keeps a reference to the caller's buffer, which must outlive the writer; nested writers append
  // to that same buffer.
  TextMembers(std::string& out, TextForm form) : out_(out), form_(form) {}
  template <class T>
  void operator()(const char* key, const T& value) {
    // The first member opens the brace and later ones put a comma before themselves, so id "a" and
    // title "b" give {"id":"a","title":"b" until close() ends the object. Keys are copied
    // unescaped and must therefore be plain ASCII without quotes or backslashes.
    out_ += first_ ? "{\"" : ",\"";
    first_ = false;
    out_ += key;
    out_ += "\":";
    write(value);
  }
  // With no member written the brace was never opened, so both braces are needed.
  void close() { out_ += first_ ? "{}" : "}"; }

  void write(std::nullptr_t) { out_ += "null"; }
  void write(const std::string& text) {
    if (plain_text(text)) {
      out_ += '"';
      put(text);
      out_ += '"';
    } else {
      // The tree's string writer adds the quotes itself, so none are added here: a"b comes back as
      // "a\"b". The result still passes through put(), so the Ascii form applies to it as well.
      put(compact(Json(text)));
    }
  }
  // A member of a new type needs a matching overload here and in SizeMembers. A bool, for
  // instance, would silently convert to int64_t and be written as 1 or 0, where the tree has true
  // or false.
  void write(int64_t n) { out_ += fmt::format_int(n).c_str(); }
  template <class T>
  void write(const std::optional<T>& value) {
    if (value) {
      write(*value);
    } else {
      out_ += "null";
    }
  }
  template <class Row>
  void write(const std::vector<Row>& rows) {
    out_ += '[';
    for (size_t k = 0; k < rows.size(); ++k) {
      if (k) out_ += ',';
      // A fresh writer for each row restarts first_, so every row opens its own brace. Lists
      // inside a row, such as its topics, come back through this function in the same way.
      TextMembers w(out_, form_);
      members(w, rows[k]);
      w.close();
    }
    out_ += ']';
  }

 private:
  // Only value text comes through here; keys and punctuation are ASCII already and are appended
  // directly.
  void put(std::string_view piece) {
    if (form_ == TextForm::Ascii) {
      platform::append_ascii(out_, piece);
    } else {
      out_ += piece;
    }
  }
  std::string& out_;
  TextForm form_;
  bool first_ = true;
};

// About the length of a record's text (exact unless a text needs escapes), so that the text is
// written into one buffer that never moves.
struct SizeMembers {
  TextForm form;
  size_t bytes = 2;
  template <class T>
  void operator()(const char* key, const T& value) {
    // The four extra bytes are two quotes, a colon and a comma: "title" counts 5 + 4 = 9, the
    // length of ,"title": in the output.
    bytes += std::strlen(key) + 4;
    add(value);
  }
  void add(std::nullptr_t) { bytes += 4; }
  // Escapes are not counted: a newline counts as one byte but is written as two. That affects only
  // the reservation, since the string still grows when it has to.
  void add(const std::string& text) { bytes += (form == TextForm::Ascii ? platform::ascii_size(text) : text.size()) + 2; }
  // Room for the longest int64_t, a minus sign and 19 digits.
  void add(int64_t) { bytes += 20; }
  template <class T>
  void add(const std::optional<T>& value) {
    if (value) {
      add(*value);
    } else {
      bytes += 4;
    }
  }
  template <class Row>
  void add(const std::vector<Row>& rows) {
    bytes += 2;
    for (const Row& row : rows) {
      // Passes itself on, unlike TextMembers, because nested rows must add to the same total. The
      // three bytes after each row are its braces and a comma.
      members(*this, row);
      bytes += 3;
    }
  }
};

// The reply's envelope goes around the text in the same buffer (the shell's page reply).
constexpr size_t kEnvelopeRoom = 64;

// Walks the rows twice, once to count and once to write. Both passes must get the same form, since
// escaping characters past ASCII changes the length.
template <class Row>
std::string text_of_rows(const std::vector<Row>& rows, TextForm form) {
  SizeMembers size{form};
  size.add(rows);
  std::string out;
  out.reserve(size.bytes + kEnvelopeRoom);
  // Writes a bare list, so there is no object to close; an empty one gives [].
  TextMembers(out, form).write(rows);
  return out;
}

}  // namespace

Json answer_json(const std::map<std::string, int64_t>& counts) {
  // The map's keys are unique already, so each goes straight to the end of the object's list: an
  // ordered object looks a key up by walking that list, which made 5,000 items 12 million compares.
  Json object = Json::object();
  // The cast reaches the vector beneath nlohmann's ordered map, whose emplace_back does no key
  // lookup. This is valid only while the keys are known to be unique, as a std::map guarantees; a
  // repeated key would appear twice in the text.
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  members.reserve(counts.size());
  // The map iterates in ascending key order, so counts for "b" and "a" come out as "a", then "b".
  for (const auto& [id, n] : counts) members.emplace_back(id, n);
  return object;
}

// ---- notebook records ---------------------------------------------------------------------------

Json answer_json(const repo::InboxNote& n) {
  // The nlohmann constructor makes an object of a braced list when each element is a pair that
  // starts with a string. The records below rely on this too, and the order of the pairs is the
  // order of the keys.
  return Json{{"id", n.id}, {"content", n.content}, {"created_at", n.created_at}};
}

Json answer_json(const repo::TopicChip& t) { return tree_of(t); }

Json answer_json(const repo::TopicRow& t) {
  return Json{{"id", t.id}, {"title", t.title}, {"color", nullable<Json>(t.color)}, {"kind", nullable<Json>(t.kind)}};
}

Json answer_json(const repo::TopicNode& t) {
  return Json{{"id", t.id},
              {"title", t.title},
              {"color", nullable<Json>(t.color)},
              {"position", nullable<Json>(t.position)},
              {"kind", nullable<Json>(t.kind)},
              {"notes", answer_json(t.notes)}};
}

Json answer_json(const repo::IdeaRow& i) { return tree_of(i); }

Json answer_json(const repo::SearchHit& h) {
  return Json{{"id", h.id},
              {"content", h.content},
              {"created_at", h.created_at},
              {"status", h.status},
              {"topics", strings<Json>(h.topics)}};
}

Json answer_json(const repo::SearchPage& p) {
  return Json{{"total", p.total}, {"hits", answer_json(p.hits)}, {"mark", p.mark}};
}

Json answer_json(const repo::TaskRow& t) { return tree_of(t); }

Json answer_json(const board::BoardColumn& c) {
  return Json{{"id", c.id},
              {"title", c.title},
              {"kind", c.kind},
              {"system", c.system},
              {"title_overridden", c.title_overridden},
              {"deleted", c.deleted},
              {"live_items", c.live_items},
              {"deletable", c.deletable}};
}

Json answer_json(const repo::NoteRevision& r) { return Json{{"content", r.content}, {"archived_at", r.archived_at}}; }

Json answer_json(const repo::ItemImage& i) { return Json{{"id", i.id}, {"seq", i.seq}, {"mime", i.mime}}; }

Json answer_json(const ImageDataView& i) { return Json{{"url", i.url}, {"thumb", i.thumb}}; }

Json answer_json(const comments::ItemComment& c) {
  return Json{{"id", c.id},
              {"content", c.content},
              {"created_at", c.created_at},
              {"born_device", nullable<Json>(c.born_device)}};
}

Json answer_json(const comments::CommentPage& p) {
  Json cursor = nullptr;
  // The cursor is an array read by position, created_at first and id second; without a next page
  // position it stays null.
  if (p.next_cursor) cursor = Json::array({p.next_cursor->created_at, p.next_cursor->id});
  return Json{{"rows", answer_json(p.rows)}, {"next_cursor", std::move(cursor)}, {"has_more", p.has_more}};
}

Json answer_json(const repo::IdeaStats& s) {
  return Json{{"captured_week", s.captured_week}, {"born_inbox", s.born_inbox}, {"converted", s.converted}};
}

// ---- space, device, sync, hotkey and backup records ----------------------------------------------

Json answer_json(const sync::SyncStatus& status) { return sync::transport::status_json_record(status); }

Json answer_json(const sync::RosterEntry& e) { return Json{{"device", e.device}, {"admin", e.admin}}; }

Json answer_json(const SpaceView& s) {
  return Json{{"id", s.id}, {"name", nullable<Json>(s.name)}, {"status", answer_json(s.status)}, {"alive", s.alive}};
}

// As a non-template overload this wins over the header's variant template, which would write the
// held value without a "kind" tag.
Json answer_json(const JoinSpaceResult& result) {
  if (const auto* joined = std::get_if<JoinIntegrated>(&result)) {
    return Json{{"kind", "integrated"}, {"space", answer_json(joined->space)}, {"warnings", strings<Json>(joined->warnings)}};
  }
  // Relies on the variant having exactly two alternatives. With a third, std::get would throw
  // std::bad_variant_access at run time instead of failing to compile.
  const auto& published = std::get<JoinPublishedNeedsRestart>(result);
  return Json{{"kind", "published_needs_restart"}, {"space_id", published.space_id}, {"error", published.error}};
}

Json answer_json(const move_item::MoveOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> Json {
        using T = std::decay_t<decltype(o)>;
        // T has to be the decayed type: decltype(o) is a const reference and would match none of
        // these comparisons.
        if constexpr (std::is_same_v<T, move_item::Moved>) {
          return Json{{"outcome", "moved"}, {"new_id", o.new_id}, {"source_already_gone", o.source_already_gone}};
        } else if constexpr (std::is_same_v<T, move_item::CopiedButSourceKept>) {
          return Json{{"outcome", "copied_but_source_kept"}, {"new_id", o.new_id}, {"reason", o.reason}};
        } else if constexpr (std::is_same_v<T, move_item::CopiedButSourceUnconfirmed>) {
          return Json{{"outcome", "copied_but_source_unconfirmed"}, {"new_id", o.new_id}, {"error", o.error}};
        } else if constexpr (std::is_same_v<T, move_item::ImagesPending>) {
          return Json{{"outcome", "images_pending"}, {"count", o.count}};
        } else {
          // Takes whatever alternative is not named above, so a new one needs its own branch: if
          // it had a seqs member too, it would be reported as dangling_refs.
          return Json{{"outcome", "dangling_refs"}, {"seqs", o.seqs}};
        }
      },
      outcome);
}

Json answer_json(const identity::DeviceAlias& row) {
  return Json{{"device_id", row.device_id}, {"alias", nullable<Json>(row.alias)}};
}

Json answer_json(const DeviceIdentityView& v) {
  return Json{{"this_device", v.this_device}, {"devices", answer_json(v.devices)}};
}

// Allowed is the single permitting value. Any other gives can_manage false with its refusal text,
// and blocked_by is "peers" unless the gate is ConfigTransition, so a new gate value would also be
// reported as "peers".
Json answer_json(sync::transport::ColumnGateView gate) {
  using sync::transport::ColumnGateView;
  if (gate == ColumnGateView::Allowed) return Json{{"can_manage", true}, {"reason", nullptr}, {"blocked_by", nullptr}};
  return Json{{"can_manage", false},
              {"reason", std::string(sync::transport::refusal_text(gate))},
              {"blocked_by", gate == ColumnGateView::ConfigTransition ? "config_transition" : "peers"}};
}

Json answer_json(const app::HotkeyConfig& c) { return Json{{"capture", c.capture}, {"notebook", c.notebook}}; }

Json answer_json(const BackupMadeRow& r) { return Json{{"space_id", r.space_id}, {"path", r.path}, {"bytes", r.bytes}}; }

Json answer_json(const BackupFailedRow& r) {
  return Json{{"space_id", r.space_id},
              {"message", r.message},
              {"leftover_kind", nullable<Json>(r.leftover_kind)},
              {"leftover_path", nullable<Json>(r.leftover_path)}};
}

Json answer_json(const BackupRunReport& r) {
  return Json{{"made", answer_json(r.made)},
              {"failed", answer_json(r.failed)},
              {"skipped", r.skipped},
              {"fatal", nullable<Json>(r.fatal)},
              {"blocked", nullable<Json>(r.blocked)}};
}

Json answer_json(const BackupStatusView& v) {
  return Json{{"configured", v.configured},
              {"dir", v.dir},
              {"blocked", nullable<Json>(v.blocked)},
              {"busy", nullable<Json>(v.busy)},
              {"awaiting_ceremony", v.awaiting_ceremony},
              {"problem", nullable<Json>(v.problem)}};
}

Json answer_json(const RestoreReport& r) {
  return Json{{"space_id", r.space_id},
              {"path", r.path},
              {"source_space_name", nullable<Json>(r.source_space_name)},
              {"created_at", r.created_at},
              {"integrated", r.integrated},
              {"warnings", strings<Json>(r.warnings)}};
}

Json answer_json(const BackupManifestView& v) {
  return Json{{"space_id", v.space_id},
              {"space_name", nullable<Json>(v.space_name)},
              {"created_at", v.created_at},
              {"app_version", v.app_version},
              {"plain_bytes", v.plain_bytes}};
}

Json answer_json(const AutoBackupFileRow& r) { return Json{{"path", r.path}, {"why", r.why}}; }

Json answer_json(const AutoBackupStatusView& v) {
  return Json{{"enabled", v.enabled},
              {"every_minutes", v.every_minutes},
              {"keep", v.keep},
              {"last_success_at", nullable<Json>(v.last_success_at)},
              {"last_result", nullable<Json>(v.last_result)},
              {"problem", nullable<Json>(v.problem)},
              {"pending_notice", nullable<Json>(v.pending_notice)},
              {"released", answer_json(v.released)},
              {"retry", answer_json(v.retry)}};
}

Json answer_json(const BackupFileView& v) {
  return Json{{"path", v.path}, {"file_name", v.file_name}, {"bytes", v.bytes}, {"modified_ms", nullable<Json>(v.modified_ms)}};
}

Json answer_json(const AutoBackupNotice& n) { return Json{{"reason", n.reason}, {"text", n.text}}; }

std::string answer_text(const Json& value) { return compact(value); }

// For exactly these two row types the overloads are preferred to the header's template; lists of
// other records still go through the tree.
std::string answer_text_of(const std::vector<repo::IdeaRow>& rows, TextForm form) { return text_of_rows(rows, form); }
std::string answer_text_of(const std::vector<repo::TaskRow>& rows, TextForm form) { return text_of_rows(rows, form); }

// Does not use answer_json(status), because Json keeps insertion order while this payload needs
// its names sorted.
std::string sync_status_event_text(const std::string& space_id, const sync::SyncStatus& status) {
  return app::sync_status_payload(space_id, status);
}

}  // namespace qv::commands
