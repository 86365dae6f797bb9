// The program's backup files against files written by an independent generator
// (tests/tools/qvbak_golden.py, on Debian's python3-nacl and python3-cbor2).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "backup_test_files.h"
#include "util/temp_dir.h"

namespace qv::backup {
namespace {

// Runs the Python generator into a temporary directory, builds the same two files in process from
// fixed keys, salts and metadata, and compares them byte for byte.
TEST(BackupGolden, SameBytesAsTheIndependentWriter) {
  test::TempDir dir;
  const std::string command =
      fmt::format("/usr/bin/python3 {}/tests/tools/qvbak_golden.py {}", QV_SOURCE_DIR, dir.path().string());
  ASSERT_EQ(std::system(command.c_str()), 0) << "the generator needs python3-nacl and python3-cbor2";

  // 8292 bytes at chunk 4096 give two full data frames and one of 100 bytes, so a short last frame
  // is compared too; the second file covers the case of no plaintext.
  const Bytes small = test::backup_bytes(test::pattern(2 * 4096 + 100), 4096, test::test_key(), test::test_salt(0xA0));
  EXPECT_EQ(test::read_file(dir.file("small.qvbak")), small);

  const TrailerMeta meta{"01J9ZQ3W4X5Y6Z7A8B9C0D1E2F", "2025-06-30T23:59:59.5Z", "0.1.0", std::nullopt, -1};
  const Bytes empty = test::backup_bytes({}, 262144, test::test_key(), test::test_salt(0x10), meta);
  EXPECT_EQ(test::read_file(dir.file("empty.qvbak")), empty);
  EXPECT_EQ(test::verdict(dir.file("empty.qvbak")), "ok");
}

}  // namespace
}  // namespace qv::backup
