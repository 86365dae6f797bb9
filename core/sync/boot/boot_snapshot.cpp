/*
 * Builds a key-free copy of the space database and moves it between devices as one offer followed
 * by ordered chunks. make_snapshot audits, copies, deletes keys, strips and hashes in that order,
 * so size and digest describe the final bytes; open_sender takes both over and next_boot_msg
 * yields one message per call. On the joining side start_receive opens a new file for the offer,
 * and accept_chunk appends, counts and hashes until the last chunk is checked against it. Cleanup
 * hangs on destructors: FileGuard covers the copy until released, BootReceiver the partial file
 * until complete_ is set.
 */
#include "sync/boot/boot_snapshot.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "audit/boot_audit.h"
#include "backup/snapshot_strip.h"
#include "base/db.h"
#include "base/error.h"
#include "base/platform/files.h"
#include "base/sql.h"
#include "base/util/text.h"
#include "base/util/sha256.h"
#include "base/util/ulid.h"

namespace qv::sync::boot {
namespace {

// Buffer size for hash_file only. It equals kBootChunkBytes, but the two are independent: changing
// this one alters neither the digest nor the chunks.
constexpr size_t kReadSize = 262144;

// Deletes the snapshot file (and any journal SQLite left beside it) unless released.
class FileGuard {
 public:
  explicit FileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~FileGuard() {
    if (armed_) {
      platform::files().remove(path_);
      platform::files().remove(path_.string() + "-journal");
    }
  }
  void release() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// Stopwatch for the optional timings: each lap adds the time since the previous lap, or since
// construction, to the chosen slot. last_ advances even when timings_ is null.
class Laps {
 public:
  explicit Laps(SnapshotTimings* timings) : timings_(timings) {}
  void lap(double SnapshotTimings::*slot) {
    auto now = std::chrono::steady_clock::now();
    if (timings_) timings_->*slot += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  SnapshotTimings* timings_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// EEXIST counts as success, so repeated snapshots share the folder. mkdir creates only the last
// path component, so the parent must already exist.
void ensure_boot_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error(fmt::format("VACUUM INTO 快照失败:{}", std::error_code(errno, std::system_category()).message()));
}

// The copy's key rows go before anything else touches it. A plain connection: the copy is in
// rollback-journal mode and must stay so, and it needs no migration.
void delete_key_rows(const std::string& path, bool secure_delete) {
  with_storage_text([&] {
    Conn copy = Conn::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    exec(copy, secure_delete ? "PRAGMA secure_delete = ON" : "PRAGMA secure_delete = OFF");
    exec(copy, "DELETE FROM sync_meta WHERE key IN ('k_acc', 'device_key', 'pending_device_key')");
  });
}

void hash_file(const std::string& path, BootSnapshot& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("打开快照失败:{}", std::error_code(errno, std::system_category()).message()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(kReadSize);
  uint64_t total = 0;
  // The final read usually comes up short and sets eofbit and failbit, yet its bytes still count,
  // so gcount is used before the loop tests the stream again.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    if (n > 0) {
      EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
      total += static_cast<uint64_t>(n);
    }
  }
  // Reaching the end also sets failbit, so only badbit tells a real read error from a normal
  // finish.
  const bool failed = in.bad();
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.sha256.data(), &len);
  EVP_MD_CTX_free(ctx);
  if (failed) throw Error(fmt::format("读快照失败:{}", std::error_code(errno, std::system_category()).message()));
  out.bytes = total;
}

// At 262144 bytes a chunk this is 32768 chunks, far below the range of the uint32_t index.
constexpr uint64_t kMaxSnapshotBytes = 8589934592;  // 8 GiB

// An exhausted quota counts as a full disk too. EDQUOT has no std::errc name, hence the raw
// comparison.
bool is_disk_full(const std::error_code& ec) {
  return ec == std::errc::no_space_on_device || (ec.category() == std::system_category() && ec.value() == EDQUOT);
}

// Reads exactly into.size() bytes; a file that ends first is a short file, never a short chunk.
void read_exactly(platform::OpenFile& file, std::span<uint8_t> into) {
  // A read may return less than asked, so the loop continues at got. If 262144 bytes are wanted
  // and the file ends after 100000, the error reports 162144 missing.
  size_t got = 0;
  while (got < into.size()) {
    std::error_code ec;
    const size_t n = file.read(into.subspan(got), ec);
    if (ec) throw Error(fmt::format("读快照块失败(文件在发送中被动过?):{}", ec.message()));
    if (n == 0)
      throw Error(fmt::format("读快照块失败(文件在发送中被动过?):文件提前结束(少 {} 字节)", into.size() - got));
    got += n;
  }
}

}  // namespace

// ---- Sending ----

BootSender::BootSender(BootSender&&) noexcept = default;
// Defaulted here rather than in the header, where platform::OpenFile is only declared: destroying
// the unique_ptr needs the complete type.
BootSender& BootSender::operator=(BootSender&&) noexcept = default;
BootSender::~BootSender() = default;

BootSender open_sender(const BootSnapshot& snapshot) {
  BootSender sender;
  std::error_code ec;
  sender.file_ = platform::files().open_read(snapshot.path, ec);
  if (!sender.file_ || ec) throw Error(fmt::format("打开快照失败:{}", ec.message()));
  sender.transfer_ = ulid::mint();
  sender.path_ = snapshot.path;
  sender.bytes_ = snapshot.bytes;
  // Taken from the snapshot, not computed again, so a file changed since hashing fails the
  // joiner's digest check.
  sender.sha256_ = snapshot.sha256;
  return sender;
}

std::optional<BootMsg> next_boot_msg(BootSender& sender) {
  if (!sender.offered_) {
    sender.offered_ = true;
    return BootMsg{BootMsg::Offer{sender.transfer_, static_cast<int64_t>(sender.bytes_),
                                  Bytes(sender.sha256_.begin(), sender.sha256_.end())}};
  }
  if (sender.offset_ >= sender.bytes_) return std::nullopt;
  // For 600000 bytes the chunks are 262144, 262144 and 75712, with indexes 0, 1 and 2, and the
  // third is marked last. An exact multiple ends on a full chunk; no empty one follows.
  const uint64_t n = std::min<uint64_t>(sender.bytes_ - sender.offset_, kBootChunkBytes);
  BootMsg::Chunk chunk{sender.transfer_, sender.next_idx_, false, Bytes(n)};
  read_exactly(*sender.file_, chunk.data);
  sender.offset_ += n;
  chunk.last = sender.offset_ >= sender.bytes_;
  ++sender.next_idx_;
  return BootMsg{std::move(chunk)};
}

// ---- Receiving ----

struct BootReceiver::Digest {
  util::Sha256Stream stream;
};

BootReceiver::BootReceiver(BootReceiver&& other) noexcept { *this = std::move(other); }

// The discard first deletes the partial file this receiver may still hold. The move constructor
// comes through here as well, with an empty path_, so nothing is deleted then.
BootReceiver& BootReceiver::operator=(BootReceiver&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    digest_ = std::move(other.digest_);
    sender_ = std::move(other.sender_);
    transfer_ = std::move(other.transfer_);
    declared_ = other.declared_;
    received_ = other.received_;
    count_ = other.count_;
    expected_ = other.expected_;
    finished_ = other.finished_;
    complete_ = other.complete_;
    // The moved-from receiver owns no file any more: its destructor must not delete this one.
    other.path_.clear();
    other.finished_ = true;
  }
  return *this;
}

BootReceiver::~BootReceiver() { discard(); }

void BootReceiver::discard() {
  file_.reset();
  // An empty path_ means no file is owned: a fresh, moved-from or aborted receiver.
  if (!complete_ && !path_.empty()) platform::files().remove(path_);
  finished_ = true;
}

void BootReceiver::abort(const std::string& text, bool disk_full) {
  discard();
  path_.clear();  // deleted: nothing left for a later discard
  throw BootTransferError(text, disk_full);
}

BootReceiver start_receive(const std::filesystem::path& boot_dir, std::string_view sender, std::string_view transfer,
                           int64_t bytes, std::span<const uint8_t> sha256) {
  // A canonical ULID only: the text becomes part of a file name, so it can name nothing else.
  if (!ulid::is_strict(transfer))
    throw BootTransferError(fmt::format("快照 transfer 不是合法 ULID,拒收:{}", transfer), false);
  // The test for less than 1 comes first, so a negative size never reaches the unsigned cast.
  if (bytes < 1 || static_cast<uint64_t>(bytes) > kMaxSnapshotBytes)
    throw BootTransferError(fmt::format("快照声明大小不合理({} 字节),拒收", bytes), false);
  // The copy into the 32-byte expected_ below relies on this length.
  if (sha256.size() != 32) throw BootTransferError("快照 sha256 长度不是 32B,拒收", false);

  const std::filesystem::path path = boot_dir / fmt::format("boot-recv-{}.sqlite3", transfer);
  std::error_code ec;
  std::unique_ptr<platform::OpenFile> file = platform::files().create_new(path, ec);
  if (!file || ec)
    throw BootTransferError(fmt::format("建快照落地文件失败(重复 transfer?):{}", ec.message()), is_disk_full(ec));

  BootReceiver receiver;
  // Once path_ is set, an exception further down deletes the new file through the receiver's
  // destructor.
  receiver.path_ = path;
  receiver.file_ = std::move(file);
  receiver.digest_ = std::make_unique<BootReceiver::Digest>();
  receiver.sender_ = std::string(sender);
  receiver.transfer_ = std::string(transfer);
  receiver.declared_ = static_cast<uint64_t>(bytes);
  std::copy(sha256.begin(), sha256.end(), receiver.expected_.begin());
  return receiver;
}

ChunkOutcome accept_chunk(BootReceiver& r, std::string_view sender, std::string_view transfer, uint32_t idx, bool last,
                          std::span<const uint8_t> data) {
  // Comes before every check that aborts, so a stray or late chunk cannot destroy a running
  // transfer.
  if (r.finished_ || sender != r.sender_ || transfer != r.transfer_) return ChunkOutcome::Ignored;
  if (idx != r.count_) r.abort(fmt::format("快照块错序(期待 {},到达 {}),传输作废", r.count_, idx));
  // received_ never exceeds declared_, so the subtraction cannot wrap. With 600000 declared and
  // 524288 received, 75712 bytes still fit and 75713 abort.
  if (data.size() > r.declared_ - r.received_) r.abort("快照块超出声明大小,传输作废");
  if (std::error_code ec = platform::write_all(*r.file_, data))
    r.abort(fmt::format("写快照块失败:{}", ec.message()), is_disk_full(ec));
  // Digest, total and count move only after the write succeeded, so they describe what is in the
  // file.
  r.digest_->stream.update(data);
  r.received_ += data.size();
  ++r.count_;
  if (!last) return ChunkOutcome::Accepted;
  if (r.received_ != r.declared_)
    r.abort(fmt::format("快照长度不符(声明 {},实收 {}),传输作废", r.declared_, r.received_));
  if (r.digest_->stream.finish() != r.expected_) r.abort("快照 sha256 校验不过,传输作废");
  // From here discard no longer deletes the file, and path_ stays set so the session can find it.
  r.complete_ = true;
  r.file_.reset();
  r.finished_ = true;
  return ChunkOutcome::Complete;
}

BootSnapshot make_snapshot(const Conn& conn, const std::filesystem::path& boot_dir, const SnapshotOptions& options) {
  Laps laps(options.timings);
  try {
    // Runs before anything is created, so a space that fails the audit leaves nothing on disk.
    strict_battery(conn);
  } catch (const Error& e) {
    throw Error(fmt::format("本空间尚未通过纪元认证,不能作为引导源(严格审计:{})——先在锚点执行压实/认证", e.what()));
  }
  laps.lap(&SnapshotTimings::battery);

  const std::filesystem::path path = boot_dir / fmt::format("boot-snapshot-{}.sqlite3", ulid::mint());
  const std::string text = path.string();
  if (!util::is_valid_utf8(text)) throw Error("快照目录路径不是合法 UTF-8");
  ensure_boot_dir(boot_dir);
  // Created here, empty and 0600, so the plain copy is never readable by others; VACUUM INTO
  // accepts an empty file.
  if (std::error_code ec = platform::files().create_exclusive(path))
    throw Error(fmt::format("VACUUM INTO 快照失败:{}", ec.message()));
  // Armed only after the exclusive creation succeeded; otherwise a name collision would delete a
  // file this call did not create.
  FileGuard guard(path);
  step_or_error("VACUUM INTO 快照失败", [&] {
    Stmt stmt(conn, "VACUUM INTO ?1");
    stmt.bind({text});
    while (stmt.step()) {
    }
  });
  laps.lap(&SnapshotTimings::vacuum_into);

  delete_key_rows(text, options.secure_delete);
  laps.lap(&SnapshotTimings::keys);
  if (std::optional<std::string> failure = strip_derived_from_snapshot(text)) throw Error(*failure);
  laps.lap(&SnapshotTimings::strip);

  BootSnapshot out;
  out.path = path;
  // Must follow the last change to the file, since the joiner compares these exact bytes and their
  // count.
  hash_file(text, out);
  if (out.bytes == 0) throw Error("快照文件为空(SQLite 库至少一页,必是环境故障)");
  laps.lap(&SnapshotTimings::hash);
  // Last step that matters: every throw above still deletes the copy, and from here the caller
  // owns it.
  guard.release();
  return out;
}

}  // namespace qv::sync::boot
