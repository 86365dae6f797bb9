// Writing and verifying a backup file of 256 MiB at chunk 262144, each against a bare loop over the
// same bytes in the same run:
//   - write_backup plus the flush of the new file, against reading the same plaintext in 256 KiB
//     pieces, sealing each with XChaCha20-Poly1305, writing it, and one fsync (the writer adds one
//     SHA-256 pass and the frame layout);
//   - verify_backup, against reading the backup's frames and opening each (the reader adds the
//     header checks, the SHA-256 pass and the trailer).
// Also reported: MB/s of both subjects and the process's peak RSS, which stays flat at about one
// chunk beyond the program's own size.
#include <sodium.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <memory>
#include <vector>

#include "backup/reader.h"
#include "backup/writer.h"
#include "base/platform/files.h"
#include "ratio.h"
#include "scratch_dir.h"

namespace {

constexpr size_t kPlainBytes = size_t{256} << 20;
constexpr uint32_t kBackupChunk = 262144;

using qv::bench::ScratchDir;
using qv::platform::OpenFile;

void write_plaintext(const std::filesystem::path& path) {
  std::vector<uint8_t> piece(1 << 20);
  randombytes_buf(piece.data(), piece.size());
  std::ofstream out(path, std::ios::binary);
  for (size_t done = 0; done < kPlainBytes; done += piece.size())
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
}

std::unique_ptr<OpenFile> open_read(const std::filesystem::path& path) {
  std::error_code error;
  auto file = qv::platform::files().open_read(path, error);
  if (!file) throw std::runtime_error(error.message());
  return file;
}

std::unique_ptr<OpenFile> create(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  std::error_code error;
  auto file = qv::platform::files().create_new(path, error);
  if (!file) throw std::runtime_error(error.message());
  return file;
}

size_t read_some(OpenFile& file, std::span<uint8_t> into) {
  size_t got = 0;
  while (got < into.size()) {
    std::error_code error;
    const size_t n = file.read(into.subspan(got), error);
    if (error) throw std::runtime_error(error.message());
    if (n == 0) break;
    got += n;
  }
  return got;
}

// The reference of the writer: read, seal, write, one fsync at the end.
void bare_seal(const std::filesystem::path& plain, const std::filesystem::path& out_path, const uint8_t* key) {
  auto in = open_read(plain);
  auto out = create(out_path);
  std::vector<uint8_t> piece(kBackupChunk), sealed(kBackupChunk + 16);
  uint8_t nonce[24] = {};
  for (uint64_t k = 0;; ++k) {
    const size_t n = read_some(*in, piece);
    if (n == 0) break;
    std::memcpy(nonce + 16, &k, 8);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, piece.data(), n, nullptr, 0, nullptr, nonce, key);
    qv::platform::write_all(*out, {sealed.data(), static_cast<size_t>(len)});
  }
  out->sync();
}

// The reference of the reader: read each sealed piece of the bare file and open it.
void bare_open(const std::filesystem::path& sealed_path, const uint8_t* key) {
  auto in = open_read(sealed_path);
  std::vector<uint8_t> sealed(kBackupChunk + 16), plain(kBackupChunk);
  uint8_t nonce[24] = {};
  for (uint64_t k = 0;; ++k) {
    const size_t n = read_some(*in, sealed);
    if (n == 0) break;
    std::memcpy(nonce + 16, &k, 8);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed.data(), n, nullptr, 0, nonce,
                                                   key) != 0)
      throw std::runtime_error("bare open failed");
  }
}

double peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_backup_stream(benchmark::State& state) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  ScratchDir dir;
  const auto plain = dir.file("plain.sqlite3"), backup = dir.file("b.qvbak"), bare = dir.file("bare.bin");
  write_plaintext(plain);
  qv::backup::BackupKey key{};
  qv::backup::Salt salt{};
  randombytes_buf(key.data(), key.size());
  randombytes_buf(salt.data(), salt.size());
  const double rss_before = peak_rss_mib();

  qv::bench::RatioTimer write_timer, verify_timer;
  double write_s = 0, verify_s = 0;
  for (auto _ : state) {
    // Subject and reference alternate, so drift and the page cache hit both alike.
    for (int round = 0; round < 2; ++round) {
      write_timer.subject([&] {
        const auto start = std::chrono::steady_clock::now();
        auto source = open_read(plain);
        auto output = create(backup);
        qv::backup::write_backup(*source, *output, key, salt, kBackupChunk, {"main", "2025-01-01T00:00:00Z", "bench", {}, 37});
        output->sync();
        write_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
      write_timer.reference([&] { bare_seal(plain, bare, key.data()); });
      verify_timer.subject([&] {
        const auto start = std::chrono::steady_clock::now();
        qv::backup::verify_backup(backup, key);
        verify_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
      verify_timer.reference([&] { bare_open(bare, key.data()); });
    }
  }
  // "ratio" is the writer's; the reader's figures carry the prefix verify_.
  verify_timer.report(state);
  for (const char* name : {"ratio", "subject_s", "reference_s"}) state.counters[std::string("verify_") + name] = state.counters[name];
  write_timer.report(state);
  const double mb = 2.0 * static_cast<double>(kPlainBytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["write_MBps"] = mb / write_s;
  state.counters["verify_MBps"] = mb / verify_s;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
}
BENCHMARK(BM_backup_stream)->Name("backup_stream_256m")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
