// A move killed at every step: the child process runs the move's steps as the move command does and
// SIGKILLs itself when the k-th SQL statement of either space begins; the parent then starts up as
// the program does (finish_interrupted_moves) and moves again whatever is still in the source. The
// item must end in exactly one space, with one copy at most.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/db.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "move/move_item.h"
#include "notebook/comments.h"
#include "notebook/notes.h"
#include "notebook/repo.h"
#include "oplog/clock.h"
#include "oplog/recorders.h"

namespace qv::move_item {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kContent = "搬家的想法 图1";

struct Space {
  Conn conn;
  clock::Clock clock;
  explicit Space(const fs::path& path) : conn(db::open(path)), clock(clock::Clock::load(conn)) {}
};

// An idea with a topic, two pictures and a comment; returns its id. The connection is closed
// before the test forks: a child must not inherit an open database.
std::string seed(const fs::path& source_path, const fs::path& target_path) {
  Space target(target_path);  // each space mints its own device id
  Space source(source_path);
  const std::string id = notes::capture_note(source.conn, source.clock, kContent);
  notes::file_note_to_topic(source.conn, source.clock, id, std::nullopt, "搬家");
  for (int64_t seq : {1, 2}) {
    const std::string image = ulid::mint();
    repo::insert_image_row(source.conn, image, id, seq, Bytes(3000, static_cast<uint8_t>(seq)), "image/png");
    oplog::record_image_add(source.conn, source.clock, image);
  }
  exec(source.conn, "INSERT INTO item_image_counter (item_id, last_seq) VALUES (?1, 2)", {id});
  comments::add_item_comment(source.conn, source.clock, id, "别忘了");
  return id;
}

void copy_space(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(to.string() + suffix);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The move as the command runs it: step 1 and the record, step 2, step 3.
void run_move(Space& source, Space& target, std::string_view item_id) {
  PrepareResult prepared = prepare_move(source.conn, item_id);
  const MovePackage& package = std::get<MovePackage>(prepared);
  const InFlight in_flight = record_move_in_flight(source.conn, package, "target");
  write_into_target(target.conn, target.clock, package, in_flight);
  finish_on_source(source.conn, source.clock, package);
}

int kill_countdown = 0;
int on_statement(unsigned, void*, void*, void*) {
  if (--kill_countdown == 0) raise(SIGKILL);
  return 0;
}

int64_t count(const Conn& conn, std::string_view sql, std::string_view param) {
  return query_int(conn, sql, {param});
}

// A SIGKILL loses nothing the kernel was handed, so the files may live in memory (/dev/shm, where
// a flush costs nothing) when the machine has it.
struct KillDir {
  fs::path path;
  KillDir() {
    std::string pattern = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "qv-kill-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~KillDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path file(const char* name) const { return path / name; }
};

TEST(KilledMove, EveryInterruptionEndsWithTheItemInExactlyOneSpace) {
  KillDir dir;
  const fs::path source_seed = dir.file("source-seed.sqlite3"), target_seed = dir.file("target-seed.sqlite3");
  const fs::path source_path = dir.file("source.sqlite3"), target_path = dir.file("target.sqlite3");
  const std::string id = seed(source_seed, target_seed);

  bool finished = false;
  int kills = 0;
  for (int k = 1; !finished && k < 2000; ++k) {
    SCOPED_TRACE(k);
    copy_space(source_seed, source_path);
    copy_space(target_seed, target_path);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Space source(source_path), target(target_path);
      kill_countdown = k;
      for (Space* space : {&source, &target}) sqlite3_trace_v2(space->conn.raw(), SQLITE_TRACE_STMT, on_statement, nullptr);
      run_move(source, target, id);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      finished = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      ++kills;
    }

    Space source(source_path), target(target_path);
    for (const RecoveryNote& note :
         finish_interrupted_moves({{"source", &source.conn, &source.clock}, {"target", &target.conn, &target.clock}}, {}))
      EXPECT_FALSE(note.failed) << note.text;
    const int64_t in_source = count(source.conn, "SELECT COUNT(*) FROM items WHERE id = ?1", id);
    const int64_t in_target = count(target.conn, "SELECT COUNT(*) FROM items WHERE content = ?1", kContent);
    ASSERT_EQ(in_source + in_target, 1) << "source " << in_source << ", target " << in_target;
    EXPECT_EQ(count(source.conn, "SELECT COUNT(*) FROM oplog WHERE entity_id = ?1 AND kind = 'tombstone'", id),
              1 - in_source);
    EXPECT_EQ(count(source.conn, "SELECT COUNT(*) FROM sync_meta WHERE key LIKE ?1", "move_in_flight:%"), 0);

    // The user moves it again: still one item, in the target.
    if (in_source) run_move(source, target, id);
    EXPECT_EQ(count(source.conn, "SELECT COUNT(*) FROM items WHERE id = ?1", id), 0);
    EXPECT_EQ(count(target.conn, "SELECT COUNT(*) FROM items WHERE content = ?1", kContent), 1);
    EXPECT_EQ(query_int(target.conn, "SELECT COUNT(*) FROM item_image WHERE length(data) = 3000"), 2);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(kills, 20);
  std::printf("%d kills, then a whole move\n", kills);
}

}  // namespace
}  // namespace qv::move_item
