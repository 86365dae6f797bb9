// Open files of the file steps: reading, creating new files, complete writes, directories, and the
// fault rules of FaultyFiles on reads and writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/platform/files.h"
#include "util/file_mode.h"
#include "util/temp_dir.h"

namespace qv::platform {
namespace {

using test::TempDir;

using test::mode_of;

// A path that cannot be opened gives an empty string and no error, since the iterators are then at
// the end from the start.
std::string read_text(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The span only points into the text, so the characters must outlive it; the literals passed here
// do.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(OpenFiles, CreateNewWritesAPrivateFileAndNeverReplaces) {
  TempDir dir;
  std::error_code error;
  {
    auto file = real_files().create_new(dir.file("a"), error);
    ASSERT_TRUE(file) << error.message();
    // write_all returns an error code, so false means that every byte was taken. The handle goes
    // away with this block, before the contents are read back.
    EXPECT_FALSE(write_all(*file, bytes_of("备份")));
    EXPECT_FALSE(file->sync());
  }
  EXPECT_EQ(read_text(dir.file("a")), "备份");
  EXPECT_EQ(mode_of(dir.file("a")), 0600u);
  EXPECT_FALSE(real_files().create_new(dir.file("a"), error));
  EXPECT_EQ(error, std::errc::file_exists);
  // The link points at a name that does not exist. Following it would create that target, so the
  // link itself has to count as an existing file.
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("link"));
  EXPECT_FALSE(real_files().create_new(dir.file("link"), error));
  EXPECT_EQ(error, std::errc::file_exists);
  EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
}

TEST(OpenFiles, ReadsToTheEndAndReportsAbsence) {
  TempDir dir;
  std::ofstream(dir.file("r")) << "abc";
  std::error_code error;
  auto file = real_files().open_read(dir.file("r"), error);
  ASSERT_TRUE(file);
  // The buffer is larger than the file: the first read comes back short with 3, and the end is a
  // read of 0 with no error set.
  uint8_t buf[8];
  EXPECT_EQ(file->read(buf, error), 3u);
  EXPECT_EQ(file->read(buf, error), 0u);
  EXPECT_FALSE(error);
  EXPECT_FALSE(real_files().open_read(dir.file("absent"), error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

// A file that takes at most two bytes per write, and none on its third write.
class Stingy : public OpenFile {
 public:
  std::size_t read(std::span<uint8_t>, std::error_code& error) override {
    error.clear();
    return 0;
  }
  std::size_t write(std::span<const uint8_t> bytes, std::error_code& error) override {
    error.clear();
    if (++writes == 1) {
      error = std::make_error_code(std::errc::interrupted);
      return 0;
    }
    // A stall is 0 bytes with a clear error. The default of -1 never matches, because writes is at
    // least 2 here.
    if (writes == stall_at) return 0;
    const size_t n = std::min<size_t>(2, bytes.size());
    taken.append(reinterpret_cast<const char*>(bytes.data()), n);
    return n;
  }
  std::error_code sync() override { return {}; }
  int writes = 0;
  int stall_at = -1;
  std::string taken;
};

TEST(OpenFiles, WriteAllGoesOnAfterShortAndInterruptedWrites) {
  Stingy file;
  // The calls go: interrupted, "ab", "cd", "e". Resuming at the wrong offset would repeat or lose
  // letters in taken.
  EXPECT_FALSE(write_all(file, bytes_of("abcde")));
  EXPECT_EQ(file.taken, "abcde");
  Stingy stalling;
  // Call 1 is interrupted, call 2 takes "ab" and call 3 takes nothing. write_all has to report
  // that as io_error, or it could retry for ever.
  stalling.stall_at = 3;
  EXPECT_EQ(write_all(stalling, bytes_of("abcde")), std::errc::io_error);
}

TEST(OpenFiles, CreateDirsMakesPrivateMissingAncestors) {
  TempDir dir;
  EXPECT_FALSE(real_files().create_dirs(dir.path() / "a" / "b"));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  // Directories that already exist count as success, so a caller can repeat the call.
  EXPECT_FALSE(real_files().create_dirs(dir.path() / "a" / "b"));
  std::ofstream(dir.file("f")) << "x";
  EXPECT_EQ(real_files().create_dirs(dir.file("f") / "c"), std::errc::not_a_directory);
}

TEST(OpenFiles, FaultRulesCountReadsAndWritesPerPath) {
  TempDir dir;
  std::ofstream(dir.file("r")) << "abcdef";
  FaultyFiles faulty;
  faulty.fail(FileOp::Read, std::errc::io_error, 2, dir.file("r"));
  // This rule names no path, so the first write through faulty meets it, whichever file it goes
  // to.
  faulty.fail(FileOp::Write, std::errc::no_space_on_device, 1);
  std::error_code error;
  auto in = faulty.open_read(dir.file("r"), error);
  ASSERT_TRUE(in);
  uint8_t buf[2];
  EXPECT_EQ(in->read(buf, error), 2u);
  EXPECT_EQ(in->read(buf, error), 0u);
  EXPECT_EQ(error, std::errc::io_error);
  EXPECT_EQ(in->read(buf, error), 2u);  // only the second read fails
  auto out = faulty.create_new(dir.file("w"), error);
  ASSERT_TRUE(out);
  EXPECT_EQ(write_all(*out, bytes_of("x")), std::errc::no_space_on_device);
  // The rule was spent on the first write, so the same handle works again.
  EXPECT_FALSE(write_all(*out, bytes_of("y")));
  faulty.fail(FileOp::SyncFile, std::errc::io_error, 1, dir.file("w"));
  EXPECT_EQ(out->sync(), std::errc::io_error);
  // The rule is added after w was created and hits the next creation. A refused creation must
  // leave no file behind.
  faulty.fail(FileOp::CreateNew, std::errc::permission_denied);
  EXPECT_FALSE(faulty.create_new(dir.file("v"), error));
  EXPECT_EQ(error, std::errc::permission_denied);
  EXPECT_FALSE(std::filesystem::exists(dir.file("v")));
}

}  // namespace
}  // namespace qv::platform
