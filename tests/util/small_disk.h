// A small tmpfs of its own for tests of a full or read-only disk, mounted for the object's life.
// Mounting needs root: without it mounted() is false and the test skips.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "util/temp_dir.h"

namespace qv::test {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) : at_(dir_.path() / "disk") {
    std::filesystem::create_directory(at_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::geteuid() == 0 &&
               ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }
  std::filesystem::path file(const std::string& name) const { return at_ / name; }

  // Writes the filler until the disk refuses more.
  void fill() {
    const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void free_space() { std::filesystem::remove(file("filler")); }
  // Nothing on it can be written any more (root's permissions do not stop a write; this does).
  bool make_read_only() {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

 private:
  TempDir dir_;  // outlives the mount: removed after the unmount
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace qv::test
