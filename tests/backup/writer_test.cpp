/*
 * Pins down the byte layout write_backup produces and how it behaves when it fails midway. With
 * 4096-byte chunks a file is a 64-byte preamble and header, then frames of one kind byte, four
 * length bytes and the sealed bytes; data frames have kind 0 and the closing trailer frame has
 * kind 1. Most tests write from one MemoryFile to another and take the result apart with the test
 * helpers or read it back with verify_backup. The failure tests inject an I/O error or an
 * oversized trailer and use WipeWatch to see that the file key was zeroed.
 */
#include "backup/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/reader.h"
#include "backup_test_files.h"
#include "base/util/sha256.h"
#include "util/errors.h"
#include "util/temp_dir.h"

namespace qv::backup {
namespace {

using test::Bytes;
using test::MemoryFile;

TEST(BackupWriter, FramesForEachStreamSize) {
  constexpr uint32_t chunk = 4096;
  struct Case {
    size_t size;
    std::vector<uint32_t> data_lengths;  // sealed lengths of the data frames
  };
  // Sealing adds 16 bytes to a chunk, so 4097 bytes of plaintext give frames of 4112 and 17. An
  // empty source has no data frame, and an exact multiple of the chunk size is not followed by an
  // empty one.
  const Case cases[] = {
      {0, {}},
      {1, {17}},
      {chunk - 1, {chunk + 15}},
      {chunk, {chunk + 16}},
      {chunk + 1, {chunk + 16, 17}},
      {3 * chunk, {chunk + 16, chunk + 16, chunk + 16}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    const Bytes plain = test::pattern(c.size);
    MemoryFile source(plain), output;
    const Trailer written = write_backup(source, output, test::test_key(), test::test_salt(), chunk, test::test_meta());
    const Bytes& file = output.data();
    const std::vector<test::FrameSpan> frames = test::frames_of(file);
    // The extra frame is the trailer, which must also end exactly at the end of the file.
    ASSERT_EQ(frames.size(), c.data_lengths.size() + 1) << c.size;
    for (size_t i = 0; i < c.data_lengths.size(); ++i) {
      EXPECT_EQ(frames[i].kind, 0) << c.size;
      EXPECT_EQ(frames[i].sealed_len, c.data_lengths[i]) << c.size;
    }
    EXPECT_EQ(frames.back().kind, 1);
    EXPECT_EQ(frames.back().end(), file.size());
    EXPECT_EQ(frames.front().offset, 64u);  // 10-byte preamble, 54-byte header

    const auto sha = util::sha256(plain);
    EXPECT_EQ(written.plain_bytes, c.size);
    EXPECT_EQ(written.plain_sha256, Bytes(sha.begin(), sha.end()));
    EXPECT_EQ(written.space_name, test::test_meta().space_name);
    test::write_file(dir.file("b.qvbak"), file);
    const VerifiedBackup verified = verify_backup(dir.file("b.qvbak"), test::test_key());
    EXPECT_EQ(verified.trailer, written) << c.size;
    EXPECT_EQ(verified.salt, test::test_salt());
  }
}

TEST(BackupWriter, ShortReadsGiveTheSameFile) {
  const Bytes plain = test::pattern(3 * 4096 + 77);
  const Bytes whole = test::backup_bytes(plain);
  MemoryFile trickle(plain), output;
  // Frame borders must follow the chunk size and not the sizes of the reads, so the writer has to
  // gather short reads until a chunk is full. Here that means three full data frames and one with
  // 77 bytes of plaintext.
  trickle.set_read_sizes({1, 2, 3, 4, 5, 6, 7});
  write_backup(trickle, output, test::test_key(), test::test_salt(), 4096, test::test_meta());
  EXPECT_EQ(output.data(), whole);
}

TEST(BackupWriter, FreshSaltGivesAnotherFile) {
  const Bytes plain = test::pattern(5000);
  const Bytes a = test::backup_bytes(plain, 4096, test::test_key(), test::test_salt(0x10));
  const Bytes b = test::backup_bytes(plain, 4096, test::test_key(), test::test_salt(0x20));
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(Bytes(a.begin() + 24, a.begin() + 32), Bytes(b.begin() + 24, b.begin() + 32));  // key_check
  // Offset 69 skips the 64 bytes before the frames and the 5-byte frame head, which is the same in
  // both files, so sealed bytes are compared.
  EXPECT_NE(Bytes(a.begin() + 69, a.begin() + 200), Bytes(b.begin() + 69, b.begin() + 200));  // frame 0
}

TEST(BackupWriter, ChunkSizeBoundsBeforeAnyByte) {
  // One below the lower bound, one above the upper bound, and zero.
  for (uint32_t chunk : {4095u, 4194305u, 0u}) {
    MemoryFile source(test::pattern(10)), output;
    EXPECT_EQ(test::error_text([&] {
                write_backup(source, output, test::test_key(), test::test_salt(), chunk, test::test_meta());
              }),
              fmt::format("备份文件结构不对:块大小 {} 不在 [4096, 4194304] 内", chunk));
    EXPECT_TRUE(output.data().empty());
  }
  for (uint32_t chunk : {4096u, 4194304u}) {
    const Bytes file = test::backup_bytes(test::pattern(10), chunk);
    // The header is two bytes longer for the largest chunk size, so its frames start at 66 instead
    // of 64.
    EXPECT_EQ(file[6], chunk < 65536 ? 54 : 56);  // the header length
    EXPECT_EQ(test::frames_of(file).size(), 2u);
  }
}

// Counts the wiped file keys and checks that each was all zeros.
class WipeWatch {
 public:
  // The hook captures this, so the destructor has to unset it before the object goes away.
  WipeWatch() {
    set_wiped_key_hook([this](std::span<const uint8_t, 32> key) {
      ++wiped_;
      for (uint8_t b : key) all_zero_ = all_zero_ && b == 0;
    });
  }
  ~WipeWatch() { set_wiped_key_hook(nullptr); }
  int wiped() const { return wiped_; }
  // Stays true when no key was wiped at all, so it proves something only together with wiped().
  bool all_zero() const { return all_zero_; }

 private:
  int wiped_ = 0;
  bool all_zero_ = true;
};

TEST(BackupWriter, FailureMidFileLeavesThePartAndWipesTheKey) {
  // Writes: 1 preamble and header, then kind, length and sealed bytes per frame.
  struct Case {
    int nth_write;
    const char* text;
    size_t left;  // bytes in the file afterwards
    int wiped;    // file keys wiped (none before the header is written)
  };
  // Writes 2 to 4 make up the first frame, so write 5 is the second frame's kind byte and 64 + 5 +
  // 4112 = 4181 bytes are already in the file.
  const Case cases[] = {
      {1, "写备份头失败:Input/output error", 0, 0},
      {2, "写帧类型失败:Input/output error", 64, 1},
      {3, "写帧长失败:Input/output error", 65, 1},
      {4, "写帧失败:Input/output error", 69, 1},
      {5, "写帧类型失败:Input/output error", 64 + 5 + 4112, 1},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    const platform::Path path = dir.file(fmt::format("w{}.qvbak", c.nth_write));
    platform::FaultyFiles faulty;
    faulty.fail(platform::FileOp::Write, std::errc::io_error, c.nth_write);
    std::error_code error;
    auto output = faulty.create_new(path, error);
    ASSERT_TRUE(output);
    // Two full chunks and a rest, so that a second data frame exists for write 5 to fail in.
    MemoryFile source(test::pattern(2 * 4096 + 100));
    WipeWatch watch;
    EXPECT_EQ(test::error_text([&] {
                write_backup(source, *output, test::test_key(), test::test_salt(), 4096, test::test_meta());
              }),
              c.text);
    // Closes the file before its size is read. The part is still there, so write_backup leaves its
    // removal to the caller.
    output.reset();
    EXPECT_EQ(test::read_file(path).size(), c.left) << c.nth_write;
    EXPECT_EQ(watch.wiped(), c.wiped) << c.nth_write;
    EXPECT_TRUE(watch.all_zero());
  }
}

TEST(BackupWriter, SourceReadFailureStopsAndWipes) {
  test::TempDir dir;
  test::write_file(dir.file("plain"), test::pattern(9000));
  platform::FaultyFiles faulty;
  // The first read succeeds, so the error arrives when the file key is already in use.
  faulty.fail(platform::FileOp::Read, std::errc::io_error, 2);
  std::error_code error;
  auto source = faulty.open_read(dir.file("plain"), error);
  ASSERT_TRUE(source);
  MemoryFile output;
  WipeWatch watch;
  EXPECT_EQ(test::error_text([&] {
              write_backup(*source, output, test::test_key(), test::test_salt(), 4096, test::test_meta());
            }),
            "读明文失败:Input/output error");
  EXPECT_EQ(watch.wiped(), 1);
  EXPECT_TRUE(watch.all_zero());
}

TEST(BackupWriter, TrailerAboveItsBoundIsRefused) {
  TrailerMeta meta = test::test_meta();
  // This field alone exceeds the bound of 8192 bytes, whatever the rest of the trailer takes.
  meta.app_version = std::string(8200, 'x');
  MemoryFile source(test::pattern(10)), output;
  WipeWatch watch;
  const std::string text = test::error_text(
      [&] { write_backup(source, output, test::test_key(), test::test_salt(), 4096, meta); });
  EXPECT_TRUE(text.starts_with("trailer ") && text.ends_with(" 字节,超上界 8192")) << text;
  // The refusal comes after the key was made, and it must be wiped on this path too.
  EXPECT_EQ(watch.wiped(), 1);
}

}  // namespace
}  // namespace qv::backup
