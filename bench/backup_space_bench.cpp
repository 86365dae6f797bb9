// backup_space on a notebook space of about 1 GiB (1,024 items with a 1 MiB random picture each)
// against the bare reference: the same checkpointed database read in 256 KiB pieces, sealed with
// XChaCha20-Poly1305, written, one fsync. The split of the subject's time comes from the step hook.
// Beside it, what a backup must do beyond the reference, each done bare in the same run:
//   floor_snapshot_s  the database file copied into a new file one page per read and write, as
//                     SQLite's pager moves pages: the pass the stripped snapshot makes at least;
//   floor_check_s     reading the reference's sealed file back and opening every piece, the
//                     read-back check without its digest.
// floor_ratio = (reference + floor_snapshot + floor_check) / reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include "backup/coordinator.h"
#include "backup/engine.h"
#include "base/db.h"
#include "base/sql.h"
#include "base/util/ulid.h"
#include "notebook/images.h"
#include "notebook/notes.h"
#include "notebook/thumbs.h"
#include "oplog/clock.h"
#include "ratio.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// A notebook space of about 1 GiB, built once by the notebook's own operations and kept between
// runs: 1,024 captured ideas with a 1 MiB random picture each, and an 8 KiB thumbnail per picture
// (the page caches one for every picture it has shown), which the backup leaves out.
const fs::path& cached_space_1g() {
  static const fs::path path = fs::temp_directory_path() / "qv-bench-space-1g-v2" / "notebook.sqlite3";
  if (fs::exists(path)) return path;
  fs::create_directories(path.parent_path());
  fs::path building = path.parent_path() / "building.sqlite3";
  fs::remove(building);
  {
    Conn conn = db::open(building);
    // Durability does not matter while a cache is built: an interrupted build is never renamed.
    exec(conn, "PRAGMA synchronous = OFF");
    clock::Clock clock = clock::Clock::load(conn);
    std::mt19937_64 rng(1);
    auto random_bytes = [&](size_t n) {
      Bytes out(n);
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t word = rng();
        std::memcpy(out.data() + i, &word, 8);
      }
      return out;
    };
    for (int i = 0; i < 1024; ++i) {
      std::string item = notes::capture_note(conn, clock, fmt::format("第 {} 张图:白板上的草稿", i));
      images::AddedImage added = images::add(conn, clock, item, random_bytes(1 << 20), "image/png");
      Bytes thumb = random_bytes(8192);
      thumb[0] = 0xFF, thumb[1] = 0xD8, thumb[2] = 0xFF;  // JPEG magic
      thumbs::put(conn, added.id, thumb);
    }
    exec_batch(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::rename(building, path);
  return path;
}

void reference_copy(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::vector<uint8_t> plain(262144), sealed(262144 + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  uint8_t key[32] = {1}, nonce[24] = {0};
  for (ssize_t n; (n = ::read(in, plain.data(), plain.size())) > 0;) {
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n, nullptr, 0, nullptr, nonce, key);
    if (::write(out, sealed.data(), len) != static_cast<ssize_t>(len)) break;
    sodium_increment(nonce, sizeof nonce);
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
}

// Copies the file one database page per pread and pwrite, without a sync.
void page_copy(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::vector<uint8_t> page(4096);
  for (off_t at = 0;; at += static_cast<off_t>(page.size())) {
    const ssize_t n = ::pread(in, page.data(), page.size(), at);
    if (n <= 0 || ::pwrite(out, page.data(), static_cast<size_t>(n), at) != n) break;
  }
  ::close(in);
  ::close(out);
}

// Reads a file written by reference_copy back and opens every sealed piece.
void reference_check(const fs::path& from) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> sealed(262144 + crypto_aead_xchacha20poly1305_ietf_ABYTES), plain(262144);
  uint8_t key[32] = {1}, nonce[24] = {0};
  for (ssize_t n; (n = ::read(in, sealed.data(), sealed.size())) > 0;) {
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed.data(), n, nullptr, 0, nonce,
                                                   key) != 0)
      break;
    sodium_increment(nonce, sizeof nonce);
  }
  ::close(in);
}

void backup_space_1g(benchmark::State& state) {
  std::error_code error;
  if (fs::space(fs::temp_directory_path(), error).available < (6ull << 30)) {
    state.SkipWithError("below 6 GiB free");
    return;
  }
  const fs::path& db_path = cached_space_1g();
  fs::path work = fs::temp_directory_path() / "qv-bench-backup-run";
  fs::remove_all(work);
  fs::create_directories(work);
  backup::BackupSettings settings{work / "backups", {}};
  settings.key.fill(9);
  fs::create_directories(settings.dir);
  spaces::SpaceIdentity space{"main", db_path, "", std::nullopt, std::nullopt, spaces::file_identity(db_path)};

  std::map<std::string, double> split;
  std::string last_step;
  auto last_time = std::chrono::steady_clock::now();
  backup::engine::set_step_hook_for_tests([&](std::string_view step) {
    if (step == "frame") return;
    auto now = std::chrono::steady_clock::now();
    if (!last_step.empty()) split[last_step] += std::chrono::duration<double>(now - last_time).count();
    last_step = step;
    last_time = now;
  });
  bench::RatioTimer timer;
  double reference_s = 0, floor_snapshot_s = 0, floor_check_s = 0;
  for (auto _ : state) {
    timer.subject([&] {
      auto result = backup::engine::backup_space({space}, settings, work / "staging", "bench");
      if (!result.outcomes.at(0).made) state.SkipWithError(result.outcomes[0].failure.message.c_str());
    });
    auto now = std::chrono::steady_clock::now();
    split[last_step] += std::chrono::duration<double>(now - last_time).count();
    last_step.clear();
    const fs::path reference_file = work / ("ref-" + ulid::mint());
    reference_s += bench::seconds_of([&] { timer.reference([&] { reference_copy(db_path, reference_file); }); });
    floor_check_s += bench::seconds_of([&] { reference_check(reference_file); });
    floor_snapshot_s += bench::seconds_of([&] { page_copy(db_path, work / ("ref-" + ulid::mint())); });
    fs::remove_all(settings.dir);
    fs::create_directories(settings.dir);
    for (auto& e : fs::directory_iterator(work))
      if (e.path().filename().string().starts_with("ref-")) fs::remove(e.path());
  }
  backup::engine::set_step_hook_for_tests({});
  timer.report(state);
  state.counters["snapshot_s"] = split["snapshot"];
  state.counters["strip_s"] = split["strip"];
  state.counters["encrypt_s"] = split["write"] + split["flush"];
  state.counters["self_check_s"] = split["verify"];
  state.counters["floor_snapshot_s"] = floor_snapshot_s;
  state.counters["floor_check_s"] = floor_check_s;
  state.counters["floor_ratio"] = (reference_s + floor_snapshot_s + floor_check_s) / reference_s;
  fs::remove_all(work);
}
BENCHMARK(backup_space_1g)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
