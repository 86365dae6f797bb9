/*
 * Feeds the backup reader whole, cut, altered and hand-made files and compares its verdict with
 * the exact refusal text or kind. The fixture builds one small file in memory, and its tests
 * derive their variants from that file's frame offsets; later tests write their bytes to disk and
 * assemble headers and frames by hand. Together they pin down the order of checks: preamble,
 * header, key check, frame after frame, then the trailer's totals. Read faults get texts of their
 * own, apart from damage.
 */
#include "backup/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup_test_files.h"
#include "oplog/cbor.h"
#include "util/cbor_bytes.h"
#include "util/temp_dir.h"

namespace qv::backup {
namespace {

using test::Bytes;
using test::FrameSpan;
using Kind = VerifyError::Kind;

// Said when the data stops exactly at a frame boundary. A stop inside a field gets the text of
// missing(n) instead, where n counts the bytes still due for the piece being read, not for the
// file.
const std::string kTruncated = "备份文件结构不对:文件在 trailer 之前就结束了(被截断?)";
std::string missing(size_t n) { return fmt::format("备份文件结构不对:文件提前结束(还差 {} 字节)", n); }

// The small file of these tests: chunk 4096, data frames of 4096, 4096 and 100 bytes, then the
// trailer.
class SmallBackup : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, not of this list, so file must stay
  // declared before frames, which is computed from it.
  SmallBackup() : file(test::backup_bytes(test::pattern(2 * 4096 + 100))), frames(test::frames_of(file)) {}

  // The reader's verdict on bytes held in memory (verify_stream: the same checks as verify_backup
  // without a file on disk).
  std::string verdict_of(const Bytes& bytes, const BackupKey& key = test::test_key()) {
    try {
      test::MemoryFile in(bytes);
      verify_stream(in, key);
      return "ok";
    } catch (const VerifyError& e) {
      return e.text();
    }
  }
  Kind kind_of(const Bytes& bytes) {
    try {
      test::MemoryFile in(bytes);
      verify_stream(in, test::test_key());
    } catch (const VerifyError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "the bytes verified";
    return Kind::Gone;
  }
  platform::Path path() const { return dir.file("small.qvbak"); }

  test::TempDir dir;
  const Bytes file;
  const std::vector<FrameSpan> frames;
};

TEST_F(SmallBackup, VerifiesWhole) {
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(verdict_of(file), "ok");
  test::write_file(path(), file);
  const VerifiedBackup verified = verify_backup(path(), test::test_key());
  EXPECT_EQ(verified.salt, test::test_salt());
  EXPECT_EQ(verified.trailer.plain_bytes, 2 * 4096 + 100u);
  EXPECT_EQ(verified.trailer.space_id, "main");
}

// Every prefix of the file fails with the exact text of where it ends.
TEST_F(SmallBackup, EveryPrefixTellsWhereItEnds) {
  // Works out the text from the position alone: 6, 4 and 54 bytes of preamble and header, then for
  // each frame 5 bytes of kind and length before the sealed bytes. A cut at 64 is a clean boundary
  // and gives kTruncated; at 67 two bytes of the frame's head are missing (69 - 67); at 70 the
  // sealed part of 4096 + 16 bytes lacks 4111.
  auto expected = [&](size_t p) {
    if (p < 6) return missing(6 - p);
    if (p < 10) return missing(10 - p);
    if (p < 64) return missing(64 - p);
    for (const FrameSpan& f : frames) {
      if (p == f.offset) return kTruncated;
      if (p < f.offset + 5) return missing(f.offset + 5 - p);
      if (p < f.end()) return missing(f.end() - p);
    }
    return std::string("beyond the file");
  };
  EXPECT_EQ(verdict_of({}), missing(6));
  for (size_t p = 0; p < file.size(); ++p) {
    ASSERT_EQ(verdict_of(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(p))), expected(p))
        << "prefix of " << p << " bytes";
  }
  Bytes appended = file;
  appended.push_back(0);
  EXPECT_EQ(verdict_of(appended), "备份文件结构不对:trailer 之后还有字节(追加了东西?)");
}

// Every single-byte change is refused, each region with its own kind of refusal.
TEST_F(SmallBackup, EveryFlippedByteIsRefused) {
  // Inside the CBOR header, 1 byte of map head, 3 for v and its value, 10 for the name key_check
  // and 1 for its byte-string head make 15. The 8 check bytes, 5 for the name salt and 1 more head
  // make 29. Both offsets shift if an earlier field changes its size.
  const size_t key_check_at = 10 + 15, salt_at = 10 + 29;  // the value bytes inside the header
  for (size_t i = 0; i < file.size(); ++i) {
    Bytes changed = file;
    changed[i] ^= 0x01;
    const std::string text = verdict_of(changed);
    ASSERT_NE(text, "ok") << i;
    const Kind kind = kind_of(changed);
    bool sealed = false;
    for (const FrameSpan& f : frames) sealed = sealed || (i >= f.offset + 5 && i < f.end());
    if (i < 6) {
      EXPECT_EQ(text, "备份文件结构不对:魔数不对,这不是澄屿备份文件(或版本不同)") << i;
    } else if ((i >= key_check_at && i < key_check_at + 8) || (i >= salt_at && i < salt_at + 16)) {
      // The key check is derived from the key and the salt, so a flipped bit in either the stored
      // check or the salt makes them disagree, which reads as a wrong key.
      EXPECT_EQ(kind, Kind::WrongKey) << i;
    } else if (sealed) {
      EXPECT_EQ(kind, Kind::AuthFailed) << i;
    } else {
      // Lengths, kinds, header keys and heads: a structural text or an authentication failure
      // (the header prefix and the kind enter every frame's associated data).
      EXPECT_TRUE(kind == Kind::Format || kind == Kind::AuthFailed) << i << ": " << text;
    }
  }
}

// Each frame is sealed under its number in the file, so an intact frame opens only in its own
// place. With f1 dropped, for example, f2 was sealed as number 2 but is opened as number 1.
TEST_F(SmallBackup, MovedDroppedAndForeignFramesFailAuthentication) {
  auto frame_bytes = [&](const Bytes& from, const FrameSpan& f) {
    return Bytes(from.begin() + static_cast<std::ptrdiff_t>(f.offset), from.begin() + static_cast<std::ptrdiff_t>(f.end()));
  };
  const Bytes head(file.begin(), file.begin() + 64);
  const Bytes f0 = frame_bytes(file, frames[0]), f1 = frame_bytes(file, frames[1]), f2 = frame_bytes(file, frames[2]),
              tr = frame_bytes(file, frames[3]);
  EXPECT_EQ(kind_of(test::cat(head, f1, f0, f2, tr)), Kind::AuthFailed);  // swapped
  EXPECT_EQ(kind_of(test::cat(head, f0, f2, tr)), Kind::AuthFailed);      // dropped
  EXPECT_EQ(kind_of(test::cat(head, f0, f1, f2, f2, tr)), Kind::AuthFailed);  // repeated

  // A frame of another file under the same backup key (another salt, so another file key).
  const Bytes other = test::backup_bytes(test::pattern(2 * 4096 + 100), 4096, test::test_key(), test::test_salt(0x30));
  const Bytes foreign = frame_bytes(other, test::frames_of(other)[1]);
  EXPECT_EQ(kind_of(test::cat(head, f0, foreign, f2, tr)), Kind::AuthFailed);
}

TEST_F(SmallBackup, WrongKeyIsToldBeforeAnyFrame) {
  const BackupKey other = test::test_key(9);
  EXPECT_EQ(verdict_of(file, other), "这份备份不是当前备份码对应的");
  EXPECT_EQ(verdict_of(Bytes(file.begin(), file.begin() + 64), other), "这份备份不是当前备份码对应的");
  EXPECT_EQ(verdict_of(Bytes(file.begin(), file.begin() + 64)), kTruncated);
}

TEST_F(SmallBackup, FileKeyIsWipedOnEveryPath) {
  int wiped = 0;
  bool all_zero = true;
  set_wiped_key_hook([&](std::span<const uint8_t, 32> key) {
    ++wiped;
    for (uint8_t b : key) all_zero = all_zero && b == 0;
  });
  Bytes damaged = file;
  damaged[frames[1].offset + 9] ^= 1;
  const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(frames[2].offset));
  EXPECT_EQ(verdict_of(file), "ok");
  EXPECT_EQ(verdict_of(damaged), "备份文件认证失败(被改过,或不是这把钥的)");
  EXPECT_EQ(verdict_of(cut), kTruncated);
  EXPECT_EQ(wiped, 3);
  // A wrong key is told from the key check: no file key is derived at all.
  EXPECT_EQ(verdict_of(file, test::test_key(9)), "这份备份不是当前备份码对应的");
  EXPECT_EQ(wiped, 3);
  EXPECT_TRUE(all_zero);
  // The hook holds references to wiped and all_zero, so it must be reset before the test returns,
  // or a later verification would call it with dangling references.
  set_wiped_key_hook(nullptr);
}

TEST(BackupReader, MissingAndUnreadableFiles) {
  test::TempDir dir;
  EXPECT_EQ(test::verdict(dir.file("absent.qvbak")), "备份文件不在了");
  test::write_file(dir.file("b.qvbak"), test::backup_bytes(test::pattern(5000)));
  platform::FaultyFiles faulty;
  platform::FilesOverride use(faulty);
  faulty.fail(platform::FileOp::OpenRead, std::errc::permission_denied);
  EXPECT_EQ(test::verdict(dir.file("b.qvbak")), "读备份文件失败(可能只是一时读不到):打开备份文件失败:Permission denied");
  // Reads: 6, 4 and L bytes of the header, then kind, length and sealed bytes of each frame (two
  // data frames), then the byte after the trailer.
  struct Case {
    // 5000 bytes make data frames of 4096 and 904. Reads 4 to 6 belong to the first, 7 to 9 to the
    // second and 10 to 12 to the trailer, so read 4 is a kind, read 9 sealed data and read 13 the
    // probe for appended bytes.
    int nth_read;
    const char* text;
  };
  const Case cases[] = {
      {1, "读备份文件失败(可能只是一时读不到):读失败:Input/output error"},
      {4, "读备份文件失败(可能只是一时读不到):读帧类型失败:Input/output error"},
      {9, "读备份文件失败(可能只是一时读不到):读失败:Input/output error"},
      {13, "读备份文件失败(可能只是一时读不到):读 trailer 尾失败:Input/output error"},
  };
  for (const Case& c : cases) {
    faulty.clear_faults();
    faulty.fail(platform::FileOp::Read, std::errc::io_error, c.nth_read);
    EXPECT_EQ(test::verdict(dir.file("b.qvbak")), c.text) << c.nth_read;
  }
}

// Files made by hand: a preamble, header bytes, then frames as given.
Bytes with_header(const Bytes& header, uint32_t declared_len) {
  // declared_len goes into the preamble as given and need not match header.size(), which lets a
  // test announce zero, too much, or more than what follows.
  const auto pre = preamble(declared_len);
  return test::cat(Bytes(pre.begin(), pre.end()), header);
}

// With the defaults the result is 54 bytes; salt_len 15 makes it 53. The key check is computed
// from the whole salt, and the minimum keeps the copy inside its 16 bytes.
Bytes good_header(uint32_t chunk = 4096, uint64_t v = 1, size_t salt_len = 16) {
  Bytes out;
  cbor::Encoder e(out);
  e.map(4);
  e.key("v");
  e.uint(v);
  e.key("key_check");
  const Salt salt = test::test_salt();
  const KeyCheck check = derive_key_check(test::test_key(), salt);
  e.bytes(check);
  e.key("salt");
  e.bytes(Bytes(salt.begin(), salt.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(salt_len, 16))));
  e.key("chunk");
  e.uint(chunk);
  return out;
}

TEST(BackupReader, HeaderChecksInOrder) {
  test::TempDir dir;
  auto verdict_of = [&](const Bytes& bytes) {
    test::write_file(dir.file("h.qvbak"), bytes);
    return test::verdict(dir.file("h.qvbak"));
  };
  const std::string f = "备份文件结构不对:";
  Bytes version2 = with_header(good_header(), 54);
  version2[5] = 0x02;
  EXPECT_EQ(verdict_of(version2), f + "魔数不对,这不是澄屿备份文件(或版本不同)");
  // The length is checked before any header byte is read, so 0 and 4097 are refused by their value
  // although nothing follows, while 56 is within bounds and fails for want of bytes.
  EXPECT_EQ(verdict_of(with_header({}, 0)), f + "头长为 0");
  EXPECT_EQ(verdict_of(with_header({}, 4097)), f + "头长 4097 超上界 4096");
  EXPECT_EQ(verdict_of(with_header({}, 56)), missing(56));
  // A header of 4096 bytes is read: the map, then bytes that are not examined.
  Bytes padded = good_header();
  padded.resize(4096, 0);
  EXPECT_EQ(verdict_of(with_header(padded, 4096)), kTruncated);
  EXPECT_EQ(verdict_of(with_header(good_header(4096, 2), 54)), f + "格式版本 2 不认识");
  EXPECT_EQ(verdict_of(with_header(good_header(4096, 1, 15), 53)), f + "头里的 salt / key_check 长度不对");
  EXPECT_EQ(verdict_of(with_header(good_header(4095), 54)), f + "块大小 4095 不在 [4096, 4194304] 内");
  const Bytes unknown = test::cat(test::hx("A1"), test::tx("x"), test::hx("00"));
  EXPECT_EQ(verdict_of(with_header(unknown, static_cast<uint32_t>(unknown.size()))),
            f + "头解码失败(未知键 / 重复键 / 类型不符):unknown field `x`");
  // 1B starts an 8-byte unsigned integer, here 2^32, one more than a u32 holds. It is refused
  // while decoding, before the chunk range is looked at.
  const Bytes huge_chunk = test::cat(test::hx("A1"), test::tx("chunk"), test::hx("1B 00 00 00 01 00 00 00 00"));
  EXPECT_EQ(verdict_of(with_header(huge_chunk, static_cast<uint32_t>(huge_chunk.size()))),
            f + "头解码失败(未知键 / 重复键 / 类型不符):invalid value: integer `4294967296`, expected u32");
}

TEST(BackupReader, FrameBoundsAndTrailerTotals) {
  test::TempDir dir;
  auto verdict_of = [&](const Bytes& bytes) {
    test::write_file(dir.file("f.qvbak"), bytes);
    return test::verdict(dir.file("f.qvbak"));
  };
  const std::string f = "备份文件结构不对:";
  const Bytes head = with_header(good_header(), 54);
  EXPECT_EQ(verdict_of(test::cat(head, test::hx("02"))), missing(4));  // the length comes first
  EXPECT_EQ(verdict_of(test::cat(head, test::hx("02 10 00 00 00"))), f + "帧类型 2 不认识(只许 0x00 / 0x01)");
  // Lengths are little-endian: 0F 00 00 00 is 15, one less than the 16-byte tag. The upper bounds
  // include the tag: 8192 + 16 = 8208 for a trailer, and chunk + 16 = 4112 for data.
  EXPECT_EQ(verdict_of(test::cat(head, test::hx("00 0F 00 00 00"))), f + "帧长 15 比认证标签还短");
  EXPECT_EQ(verdict_of(test::cat(head, test::hx("01 11 20 00 00"))), f + "帧长 8209 超上界 8208");
  EXPECT_EQ(verdict_of(test::cat(head, test::hx("00 11 10 00 00"))), f + "帧长 4113 超上界 4112");
  EXPECT_EQ(verdict_of(test::cat(head, test::hx("00 10 00 00 00"), Bytes(16, 0))),
            "备份文件认证失败(被改过,或不是这把钥的)");
  const Bytes wide = test::backup_bytes(test::pattern(10), 262144);
  // The preamble and header take 66 bytes here, not 64, since CBOR needs 5 bytes for 262144 and 3
  // for 4096.
  Bytes too_long = Bytes(wide.begin(), wide.begin() + 66);
  too_long = test::cat(too_long, test::hx("00 11 00 04 00"));
  EXPECT_EQ(verdict_of(too_long), f + "帧长 262161 超上界 262160");

  // A file without data frames: the trailer is frame 0 and carries the digest of nothing.
  EXPECT_EQ(verdict_of(test::backup_bytes({})), "ok");
}

// A file whose trailer says what the test wants, sealed correctly.
Bytes file_with_trailer(const Bytes& plain, const Trailer& trailer) {
  const Bytes header = good_header();
  const Bytes prefix = with_header(header, static_cast<uint32_t>(header.size()));
  FileKey key;
  derive_file_key(test::test_key(), test::test_salt(), key);
  test::MemoryFile out(prefix);
  uint64_t k = 0;
  Bytes sealed;
  // Empty plaintext writes no data frame, so the trailer then takes number 0. Key and salt must be
  // those behind the key check of good_header, or the reader stops before the trailer.
  if (!plain.empty()) write_frame(out, key, prefix, k++, FrameKind::Data, plain, sealed);
  write_frame(out, key, prefix, k, FrameKind::Trailer, encode_trailer(trailer), sealed);
  return out.data();
}

TEST(BackupReader, TrailerTotalsMustAgree) {
  test::TempDir dir;
  const Bytes plain = test::pattern(100);
  test::MemoryFile source(plain), sink;
  const Trailer good = write_backup(source, sink, test::test_key(), test::test_salt(), 4096, test::test_meta());
  auto verdict_of = [&](const Trailer& t) {
    test::write_file(dir.file("t.qvbak"), file_with_trailer(plain, t));
    return test::verdict(dir.file("t.qvbak"));
  };
  EXPECT_EQ(verdict_of(good), "ok");
  Trailer t = good;
  t.plain_bytes += 1;
  EXPECT_EQ(verdict_of(t), "备份文件长度或校验和对不上");
  t = good;
  t.plain_sha256[0] ^= 1;
  EXPECT_EQ(verdict_of(t), "备份文件长度或校验和对不上");
  t = good;
  t.plain_sha256.pop_back();
  EXPECT_EQ(verdict_of(t), "备份文件长度或校验和对不上");
  // Data frames need not be full: a reader takes any length up to chunk in any position.
  const Bytes header = good_header();
  const Bytes prefix = with_header(header, 54);
  FileKey key;
  derive_file_key(test::test_key(), test::test_salt(), key);
  test::MemoryFile out(prefix);
  Bytes sealed;
  write_frame(out, key, prefix, 0, FrameKind::Data, Bytes(plain.begin(), plain.begin() + 40), sealed);
  // An empty data frame takes a number but adds nothing to the totals: 40 + 0 + 60 gives the 100
  // bytes the trailer states.
  write_frame(out, key, prefix, 1, FrameKind::Data, {}, sealed);
  write_frame(out, key, prefix, 2, FrameKind::Data, Bytes(plain.begin() + 40, plain.end()), sealed);
  write_frame(out, key, prefix, 3, FrameKind::Trailer, encode_trailer(good), sealed);
  test::write_file(dir.file("uneven.qvbak"), out.data());
  EXPECT_EQ(test::verdict(dir.file("uneven.qvbak")), "ok");
}

}  // namespace
}  // namespace qv::backup
