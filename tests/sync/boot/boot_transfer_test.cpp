/*
 * Runs snapshot transfers between a sender and a receiver over real files in a temporary
 * directory. The sender yields one offer and then its chunks; the receiver is made from an offer's
 * values, which fix the source, transfer, size and digest, and it takes chunks in index order
 * until the last one completes the file. A chunk ends as accepted, complete or ignored, or as a
 * BootTransferError that ends the transfer. The receiver owns its partial file: an abort or an
 * early drop deletes it, and completion leaves it on disk.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/platform/files.h"
#include "base/util/sha256.h"
#include "base/util/ulid.h"
#include "sync/boot/boot_snapshot.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using sync::boot::BootMsg;
using sync::boot::BootReceiver;
using sync::boot::BootTransferError;
using sync::boot::ChunkOutcome;

// Size of a full chunk, 256 KiB. The tests build their boundary cases from it, so it has to match
// the size the sender cuts by.
constexpr size_t kChunk = 262144;
// The largest size an offer may declare: exactly this is taken, one byte more is refused.
constexpr int64_t k8GiB = 8589934592;
const std::string kSource = "01J0SOURCEDEVICE0000000000";

// The receiver's refusal: its text and whether it blamed a full disk.
struct Refusal {
  std::string text;
  bool disk_full = false;
};
// Catches BootTransferError alone, so an exception of another type escapes and fails the test.
// When the body returns normally, the failure is recorded without stopping the test, and the empty
// Refusal then fails the caller's comparison of texts too.
template <class Body>
Refusal refusal(Body&& body) {
  try {
    body();
  } catch (const BootTransferError& e) {
    return {e.what(), e.disk_full()};
  }
  ADD_FAILURE() << "expected a refusal";
  return {};
}

// Bytes repeat every 253 positions, because 13 and 253 share no factor. A chunk is not a multiple
// of that: 262144 leaves 36, so chunk 1 starts with 36 * 13 % 253 = 215 where chunk 0 starts with
// 0. Chunks that are swapped or written twice therefore change the file's content.
Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 % 253);
  return out;
}

class BootTransferTest : public ::testing::Test {
 protected:
  // Has to stay above boot_dir, whose initializer calls dir.path(); members are initialized in the
  // order they are declared.
  TempDir dir;
  fs::path boot_dir = dir.path() / ".boot";
  void SetUp() override { fs::create_directories(boot_dir); }

  // A snapshot record for a file of the given bytes, named as make_snapshot names it.
  sync::boot::BootSnapshot snapshot_of(const Bytes& bytes, const std::string& file_ulid = ulid::mint()) {
    const fs::path path = boot_dir / fmt::format("boot-snapshot-{}.sqlite3", file_ulid);
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the record is returned and a sender opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {path, bytes.size(), util::sha256(bytes)};
  }

  // The declared size is separate from the data, so a test can announce a size its chunks will not
  // match. The digest is taken over the data whatever size is declared.
  BootReceiver receiver(const std::string& transfer, int64_t bytes, const Bytes& data) {
    auto digest = util::sha256(data);
    return sync::boot::start_receive(boot_dir, kSource, transfer, bytes, digest);
  }
  BootReceiver receiver_for(const Bytes& data) {
    return receiver(ulid::mint(), static_cast<int64_t>(data.size()), data);
  }
  // Fills in the source and transfer the receiver expects, leaving index, last flag and data as
  // the things a test can get wrong. Tests of foreign chunks call accept_chunk directly.
  static ChunkOutcome chunk(BootReceiver& r, uint32_t idx, bool last, std::span<const uint8_t> data) {
    return sync::boot::accept_chunk(r, kSource, r.transfer(), idx, last, data);
  }
};

// A file that cannot be opened reads as empty, so a match with non-empty bytes also shows that the
// file is there.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The sender's stream for sizes on and beside the chunk boundary, fed into a receiver: the Offer
// carries size and digest under a fresh transfer, every chunk but the last is full, `last` marks
// the one that reaches the size, the stream then stays empty, and the received file is the sent one.
TEST_F(BootTransferTest, SnapshotStreamsAsOfferAndChunksIntoAVerifiedFile) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // A size that is an exact multiple of the chunk ends with a full chunk marked last, not with an
  // empty one after it. One byte past the boundary gives a final chunk of one byte.
  const Case cases[] = {{1, {1}},
                        {kChunk, {kChunk}},
                        {kChunk + 1, {kChunk, 1}},
                        {3 * kChunk, {kChunk, kChunk, kChunk}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes bytes = pattern(c.size);
    const std::string file_ulid = ulid::mint();
    sync::boot::BootSender sender = sync::boot::open_sender(snapshot_of(bytes, file_ulid));

    std::optional<BootMsg> first = sync::boot::next_boot_msg(sender);
    ASSERT_TRUE(first);
    // Points into `first`, which must stay alive through the chunk loop below, where the transfer
    // id is compared again.
    const auto* offer = std::get_if<BootMsg::Offer>(&first->kind);
    ASSERT_TRUE(offer);
    EXPECT_TRUE(ulid::is_strict(offer->transfer));
    // The transfer id is not the ULID in the snapshot's file name.
    EXPECT_NE(offer->transfer, file_ulid);
    EXPECT_EQ(offer->bytes, static_cast<int64_t>(c.size));
    const auto digest = util::sha256(bytes);
    EXPECT_EQ(offer->sha256, Bytes(digest.begin(), digest.end()));

    // Built from the offer's own fields rather than the test's values, so sender and receiver have
    // to agree on what they mean. Both files lie in boot_dir, kept apart by their name prefixes.
    BootReceiver r = sync::boot::start_receive(boot_dir, kSource, offer->transfer, offer->bytes, offer->sha256);
    EXPECT_EQ(r.declared_bytes(), c.size);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      std::optional<BootMsg> next = sync::boot::next_boot_msg(sender);
      ASSERT_TRUE(next);
      const auto* ch = std::get_if<BootMsg::Chunk>(&next->kind);
      ASSERT_TRUE(ch);
      EXPECT_EQ(ch->transfer, offer->transfer);
      EXPECT_EQ(ch->idx, i);
      EXPECT_EQ(ch->data.size(), c.chunks[i]);
      const bool last = i + 1 == c.chunks.size();
      EXPECT_EQ(ch->last, last);
      EXPECT_EQ(sync::boot::accept_chunk(r, kSource, ch->transfer, ch->idx, ch->last, ch->data),
                last ? ChunkOutcome::Complete : ChunkOutcome::Accepted);
    }
    // Asked twice, because the end has to be stable: a further call yields nothing again and does
    // not restart the stream.
    EXPECT_FALSE(sync::boot::next_boot_msg(sender));
    EXPECT_FALSE(sync::boot::next_boot_msg(sender));
    EXPECT_EQ(r.received_bytes(), c.size);
    EXPECT_EQ(read_file(r.path()), bytes);
  }
}

TEST_F(BootTransferTest, SenderFailsOnAMissingOrShrunkFile) {
  // The file does not exist, so opening fails before the recorded size or digest could matter.
  sync::boot::BootSnapshot gone{boot_dir / "boot-snapshot-none.sqlite3", 10, {}};
  EXPECT_EQ(error_text([&] { sync::boot::open_sender(gone); }), "打开快照失败:No such file or directory");

  const auto snap = snapshot_of(pattern(2 * kChunk));
  sync::boot::BootSender sender = sync::boot::open_sender(snap);
  // Cut after the sender was opened. The offer and chunk 0 still come out, since 262149 bytes
  // cover the first chunk; chunk 1 finds 5 of its 262144 bytes and must fail rather than send a
  // short chunk.
  fs::resize_file(snap.path, kChunk + 5);
  ASSERT_TRUE(sync::boot::next_boot_msg(sender));  // Offer
  ASSERT_TRUE(sync::boot::next_boot_msg(sender));  // chunk 0
  EXPECT_TRUE(error_text([&] { sync::boot::next_boot_msg(sender); })
                  .starts_with("读快照块失败(文件在发送中被动过?):"));
}

// Offers are checked before any file exists; the largest allowed size is taken without a byte
// written; a second offer of one transfer finds its file taken.
TEST_F(BootTransferTest, OffersOutsideTheLimitsAreRefused) {
  const Bytes data = pattern(4);
  const std::string t = ulid::mint();
  struct Case {
    std::string transfer;
    int64_t bytes;
    size_t digest_len;
    std::string text;
  };
  // Each row breaks one rule and keeps the other values valid, so the text shows which check
  // refused. The path-like id has 6 + 20 = 26 characters, the length of a ULID, so a check of
  // length alone would let it through to the file name.
  const Case cases[] = {
      {"not-a-ulid", 4, 32, "快照 transfer 不是合法 ULID,拒收:not-a-ulid"},
      {"../../" + t.substr(6), 4, 32, "快照 transfer 不是合法 ULID,拒收:../../" + t.substr(6)},
      {t, 0, 32, "快照声明大小不合理(0 字节),拒收"},
      {t, -1, 32, "快照声明大小不合理(-1 字节),拒收"},
      {t, k8GiB + 1, 32, "快照声明大小不合理(8589934593 字节),拒收"},
      {t, 4, 31, "快照 sha256 长度不是 32B,拒收"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The content is arbitrary: an offer is judged by the digest's length, and the value matters
    // once the data has arrived.
    Bytes digest(c.digest_len, 7);
    Refusal got = refusal([&] { sync::boot::start_receive(boot_dir, kSource, c.transfer, c.bytes, digest); });
    EXPECT_EQ(got.text, c.text);
    EXPECT_FALSE(got.disk_full);
  }
  EXPECT_TRUE(fs::is_empty(boot_dir));

  // The four bytes of data serve just to give a digest of valid length. The file stays at 0 bytes,
  // so declaring 8 GiB reserves no space.
  BootReceiver big = receiver(t, k8GiB, data);
  EXPECT_EQ(big.declared_bytes(), static_cast<uint64_t>(k8GiB));
  EXPECT_EQ(fs::file_size(big.path()), 0u);
  EXPECT_EQ(big.path(), boot_dir / fmt::format("boot-recv-{}.sqlite3", t));
  struct stat st {};
  ASSERT_EQ(::stat(big.path().c_str(), &st), 0);
  // Read and write for the owner, nothing for group or others. The mask drops the file type bits
  // that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(refusal([&] { receiver(t, 4, data); }).text, "建快照落地文件失败(重复 transfer?):File exists");
  EXPECT_TRUE(fs::exists(big.path()));  // the first transfer's file is not touched
}

// Each way a transfer goes wrong aborts it: the text, the partial file gone, the receiver finished
// (a further chunk is ignored).
TEST_F(BootTransferTest, BrokenTransferIsAbortedAndItsFileDeleted) {
  const Bytes data = pattern(3 * kChunk);
  const std::span<const uint8_t> all(data);
  const auto full = all.subspan(0, kChunk);
  const Bytes zeros(kChunk, 0);  // named: a span in the table must not outlive its bytes
  struct Case {
    std::string name;
    int64_t declared;
    std::function<void(BootReceiver&)> before;  // the chunks accepted first
    uint32_t idx;
    bool last;
    std::span<const uint8_t> data;
    std::string text;
  };
  // An ASSERT in here leaves the lambda, not the test. After it the receiver holds 524288 bytes
  // and expects index 2.
  auto two_chunks = [&](BootReceiver& r) {
    ASSERT_EQ(chunk(r, 0, false, full), ChunkOutcome::Accepted);
    ASSERT_EQ(chunk(r, 1, false, all.subspan(kChunk, kChunk)), ChunkOutcome::Accepted);
  };
  // Each row continues from two good chunks. "excess bytes" declares 524298 and would reach
  // 524299. "short total" marks a chunk last at 524388 of 786432 bytes. "wrong digest" sends a
  // full chunk of zeros, so index and length are right and the hash alone can refuse it.
  const Case cases[] = {
      {"idx gap", 3 * kChunk, two_chunks, 3, true, all.subspan(2 * kChunk), "快照块错序(期待 2,到达 3),传输作废"},
      {"repeated idx", 3 * kChunk, two_chunks, 1, false, full, "快照块错序(期待 2,到达 1),传输作废"},
      {"excess bytes", 2 * kChunk + 10, two_chunks, 2, true, all.subspan(2 * kChunk, 11), "快照块超出声明大小,传输作废"},
      {"short total", 3 * kChunk, two_chunks, 2, true, all.subspan(2 * kChunk, 100),
       fmt::format("快照长度不符(声明 {},实收 {}),传输作废", 3 * kChunk, 2 * kChunk + 100)},
      {"wrong digest", 3 * kChunk, two_chunks, 2, true, zeros, "快照 sha256 校验不过,传输作废"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootReceiver r = receiver(ulid::mint(), c.declared, data);
    c.before(r);
    // Copied before the failing chunk, so the checks below do not depend on what the receiver
    // reports once it is finished.
    const fs::path path = r.path();
    EXPECT_EQ(refusal([&] { chunk(r, c.idx, c.last, c.data); }).text, c.text);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(r.finished());
    // This is the chunk the receiver was waiting for before the error, with the right index and
    // data. It must neither revive the transfer nor create the file again.
    EXPECT_EQ(chunk(r, 2, true, all.subspan(2 * kChunk)), ChunkOutcome::Ignored);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(BootTransferTest, ChunksOfAnotherDeviceOrTransferOrAfterCompleteChangeNothing) {
  const Bytes data = pattern(kChunk + 1);
  BootReceiver r = receiver_for(data);
  const std::span<const uint8_t> all(data);
  // Index and data are right here; first the source alone differs, then the transfer alone. Such a
  // chunk is ignored instead of aborting, so traffic from elsewhere cannot end a running transfer.
  EXPECT_EQ(sync::boot::accept_chunk(r, "01J0OTHERDEVICE00000000000", r.transfer(), 0, false, all.first(kChunk)),
            ChunkOutcome::Ignored);
  EXPECT_EQ(sync::boot::accept_chunk(r, kSource, ulid::mint(), 0, false, all.first(kChunk)), ChunkOutcome::Ignored);
  EXPECT_EQ(r.received_bytes(), 0u);
  EXPECT_EQ(fs::file_size(r.path()), 0u);

  // Index 0 is still the expected one, which shows that the ignored chunks did not move the
  // counter.
  ASSERT_EQ(chunk(r, 0, false, all.first(kChunk)), ChunkOutcome::Accepted);
  ASSERT_EQ(chunk(r, 1, true, all.subspan(kChunk)), ChunkOutcome::Complete);
  // The index follows on from the last chunk, yet a completed transfer takes nothing more: the
  // file and the count of 2 stay as they were.
  EXPECT_EQ(chunk(r, 2, true, all.first(1)), ChunkOutcome::Ignored);
  EXPECT_EQ(read_file(r.path()), data);
  EXPECT_EQ(r.chunks(), 2u);
}

// A full disk is told apart from other write failures, so the session can wait for space.
TEST_F(BootTransferTest, WriteFailureDeletesTheFileAndSaysWhetherTheDiskWasFull) {
  const Bytes data = pattern(10);
  for (std::errc error : {std::errc::no_space_on_device, std::errc::io_error}) {
    platform::FaultyFiles faulty;
    // Installed before the receiver is made and declared above it, so the receiver is destroyed
    // first and does its cleanup while the override is still in place.
    platform::FilesOverride use(faulty);
    faulty.fail(platform::FileOp::Write, error);
    BootReceiver r = receiver_for(data);
    const fs::path path = r.path();
    // The chunk carries all 10 declared bytes and the last flag, so it would complete the transfer
    // if the write went through.
    Refusal got = refusal([&] { chunk(r, 0, true, data); });
    EXPECT_EQ(got.text, "写快照块失败:" + std::make_error_code(error).message());
    EXPECT_EQ(got.disk_full, error == std::errc::no_space_on_device);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(BootTransferTest, DroppingAnUnfinishedReceiverDeletesItsFileAndACompleteOneKeepsIt) {
  const Bytes data = pattern(kChunk + 1);
  fs::path unfinished, complete;
  {
    BootReceiver r = receiver_for(data);
    ASSERT_EQ(chunk(r, 0, false, std::span<const uint8_t>(data).first(kChunk)), ChunkOutcome::Accepted);
    // The cleanup duty moves too: the file must outlast the move and disappear once both objects
    // have left the scope.
    BootReceiver moved = std::move(r);  // the file travels with the receiver
    unfinished = moved.path();
    ASSERT_TRUE(fs::exists(unfinished));
  }
  EXPECT_FALSE(fs::exists(unfinished));
  {
    // After Complete the destructor leaves the file alone, and whoever took the path is
    // responsible for it from then on.
    BootReceiver r = receiver_for(data);
    ASSERT_EQ(chunk(r, 0, false, std::span<const uint8_t>(data).first(kChunk)), ChunkOutcome::Accepted);
    ASSERT_EQ(chunk(r, 1, true, std::span<const uint8_t>(data).subspan(kChunk)), ChunkOutcome::Complete);
    complete = r.path();
  }
  EXPECT_EQ(read_file(complete), data);
}

}  // namespace
}  // namespace qv::test
