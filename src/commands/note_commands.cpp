/*
 * Serves the page's idea commands by passing them to the notebook's note operations and storage
 * reads. Writes run under the space's database and clock locks, listings under the database lock
 * alone. Reshaping of results, such as reversing a list or dropping page keys, happens after the
 * lock is released. The statistics differ from the other reads: they are summed over several short
 * reads so that waiting capture calls can run in between.
 */
#include "commands/note_commands.h"

#include <algorithm>
#include <limits>

#include "app/bridge.h"
#include "base/error.h"
#include "commands/guard.h"
#include "notebook/notes.h"

namespace qv::commands {

// ---- writes -------------------------------------------------------------------------------------

std::string capture_note(const std::string& space_id, const std::string& content, app::AppSpaces& spaces,
                         app::ForegroundSpace& fg) {
  // Must come before the write, so that a refused capture changes nothing. A foreground switch
  // just after this check does not redirect the note: the write still goes to the space named by
  // space_id.
  check_foreground(fg, space_id);
  return write_space(*spaces.sup, space_id,
                     [&](Conn& conn, clock::Clock& clock) { return notes::capture_note(conn, clock, content); });
}

void edit_note(const std::string& space_id, const std::string& id, const std::string& content, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) { notes::edit_note(conn, clock, id, content); });
}

void delete_note(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  // Calls the operation for inbox notes, not a general delete; which ids it accepts is decided
  // there.
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) { notes::delete_inbox_note(conn, clock, id); });
}

void archive_note(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) { notes::archive_note(conn, clock, id); });
}

void restore_note(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) { notes::restore_note(conn, clock, id); });
}

void purge_note(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) { notes::purge_note(conn, clock, id); });
}

uint64_t purge_archived(const std::string& space_id, app::AppSpaces& spaces) {
  int64_t removed = write_space(*spaces.sup, space_id,
                                [&](Conn& conn, clock::Clock& clock) { return notes::purge_archived(conn, clock); });
  // A refusal or storage failure leaves write_space as an exception and skips this line, so a 0
  // here does mean that nothing was removed.
  return static_cast<uint64_t>(removed);  // a count of deleted rows, never negative
}

std::string promote_note_to_task(const std::string& space_id, const std::string& id, const std::string& title,
                                 app::AppSpaces& spaces) {
  return write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) {
    return notes::promote_note_to_task(conn, clock, id, title);
  });
}

void revert_task_to_inbox(const std::string& space_id, const std::string& id, app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id,
              [&](Conn& conn, clock::Clock& clock) { notes::revert_task_to_inbox(conn, clock, id); });
}

std::string file_note_to_topic(const std::string& space_id, const std::string& id,
                               const std::optional<std::string>& topic_id, const std::optional<std::string>& new_title,
                               app::AppSpaces& spaces) {
  return write_space(*spaces.sup, space_id, [&](Conn& conn, clock::Clock& clock) {
    // Both options are passed on even when both or neither are set; choosing between them is left
    // to the operation. The views stay valid because the strings belong to the caller for the
    // whole call.
    return notes::file_note_to_topic(conn, clock, id, optional_view(topic_id), optional_view(new_title));
  });
}

void remove_note_topic(const std::string& space_id, const std::string& id, const std::string& topic_id,
                       app::AppSpaces& spaces) {
  write_space(*spaces.sup, space_id,
              [&](Conn& conn, clock::Clock& clock) { notes::remove_note_topic(conn, clock, id, topic_id); });
}

// ---- listings -----------------------------------------------------------------------------------

namespace {

// Rows of a whole list as ever, without the page key that only a page's answer carries.
std::vector<repo::IdeaRow> without_keys(std::vector<repo::IdeaRow> rows) {
  // Takes the rows by value, so callers move their list in and no row is copied just to clear its
  // key.
  for (repo::IdeaRow& row : rows) row.rowid.reset();
  return rows;
}

}  // namespace

std::vector<repo::IdeaRow> list_ideas(const std::string& space_id, std::optional<size_t> limit,
                                      const std::optional<std::pair<std::string, int64_t>>& after,
                                      app::AppSpaces& spaces) {
  std::optional<repo::ListKey> key;
  // The pair keeps its order: the created_at text first, then the rowid that separates rows with
  // the same created_at.
  if (after) key = repo::ListKey{after->first, after->second};
  auto rows = read_space(*spaces.sup, space_id, [&](const Conn& conn) { return repo::list_ideas(conn, limit, key); });
  // Keys are dropped just when neither option was given. A first page with limit 50 and no after
  // keeps them, because the page needs the last row's rowid to build the next after. A limit of 0
  // is still a limit and counts as paging.
  if (!limit && !after) return without_keys(std::move(rows));
  return rows;
}

std::vector<repo::InboxNote> list_inbox(const std::string& space_id, app::AppSpaces& spaces) {
  auto notes = read_space(*spaces.sup, space_id, [](const Conn& conn) { return repo::list_inbox(conn); });
  // read_space has returned by now, so the reversal works on a private copy of the list and does
  // not lengthen the hold on the database.
  std::reverse(notes.begin(), notes.end());
  return notes;
}

std::vector<repo::IdeaRow> list_processed(const std::string& space_id, app::AppSpaces& spaces) {
  return without_keys(read_space(*spaces.sup, space_id, [](const Conn& conn) { return repo::list_processed(conn); }));
}

std::vector<repo::IdeaRow> list_archived(const std::string& space_id, app::AppSpaces& spaces) {
  // Unlike list_processed, the rows go out just as storage returned them, with rowid left as it
  // was set there.
  return read_space(*spaces.sup, space_id, [](const Conn& conn) { return repo::list_archived_notes(conn); });
}

std::vector<repo::NoteRevision> list_note_history(const std::string& space_id, const std::string& id,
                                                  app::AppSpaces& spaces) {
  return read_space(*spaces.sup, space_id, [&](const Conn& conn) { return repo::list_note_history(conn, id); });
}

// Counted in steps of this many rowids (about 20 ms each at 100,000 items on a slow core), the
// capture window's waiting calls let in between them: a save from the capture window does not wait
// for a count over every item of a large space. A row saved meanwhile may or may not be counted;
// its change brings the next count.
constexpr int64_t kIdeaStatsStepRows = 20'000;

// Walks the rowids in adjoining spans and adds up the partial results. With last = 45,000 the
// spans end at 20,000, at 40,000 and then, since 60,000 reaches last, at the highest int64: three
// reads. With last = 20,000 or less, one read covers everything. Each read looks the space up
// again, so a space that becomes unavailable midway ends the count with the lookup's refusal, not
// a partial sum.
repo::IdeaStats idea_stats(const std::string& space_id, const std::string& week_start, app::AppSpaces& spaces) {
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min(), kHighest = std::numeric_limits<int64_t>::max();
  const int64_t last = read_space(*spaces.sup, space_id, [](const Conn& conn) { return repo::last_item_rowid(conn); });
  repo::IdeaStats stats;
  // Starts at the lowest int64, not 0, so the first span takes in negative rowids too. Each span
  // begins where the one before ended, which keeps a row from being counted twice.
  for (int64_t after = kLowest, upto = kIdeaStatsStepRows;; after = upto, upto += kIdeaStatsStepRows) {
    // The second test ends the walk while another step would still overflow upto, which is
    // undefined for signed integers. For example, a last close to the int64 maximum could
    // otherwise push upto past it.
    const bool final = upto >= last || upto > kHighest - kIdeaStatsStepRows;
    // The final span is open to the top, so rows added above last since it was read still fall
    // inside it.
    const repo::RowidSpan step{after, final ? kHighest : upto};
    stats += read_space(*spaces.sup, space_id, [&](const Conn& conn) { return repo::idea_stats(conn, week_start, step); });
    if (final) return stats;
    // Must stay outside read_space: the database lock is free here, so a waiting save that needs
    // it can run at once.
    app::CommandThread::run_waiting_ahead();
  }
}

}  // namespace qv::commands
