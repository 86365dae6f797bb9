// Helpers of the fuzz targets. InputFile: the input of one fuzz run as a file, for the readers whose
// way in is a path: one private temporary directory per process (removed when the process ends),
// one file in it, rewritten by every run. The directory is on the memory file system where there is
// one: the databases fsync hundreds of times a run, and a target is about the code, not the speed of
// a disk still writing the build out. patched: a valid file changed by the input (overwritten,
// cut or lengthened), for formats whose valid files are too large to keep as seeds.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace qv::fuzz {

class InputFile {
 public:
  explicit InputFile(const std::string& name) {
    namespace fs = std::filesystem;
    for (const fs::path& parent : {fs::path("/dev/shm"), fs::temp_directory_path()}) {
      std::string pattern = (parent / "qv-fuzz-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) continue;
      dir_ = pattern;
      path_ = dir_ / name;
      return;
    }
    std::abort();
  }
  ~InputFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::filesystem::path& write(std::span<const uint8_t> bytes) const {
    write_file(path_, bytes);
    return path_;
  }
  // Writes the bytes as the whole content of any file.
  static void write_file(const std::filesystem::path& file, std::span<const uint8_t> bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) std::abort();
  }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_, path_;
};

// The bytes of `base` changed by the input's patches, in order. A patch is a 4-byte little-endian
// word, a length byte and that many bytes, cut at the end of the input; a tail too short for a patch
// is ignored, so an empty input leaves `base` as it is. With the word's top bit clear, the bytes are
// written over the file from the word (taken modulo the size) on, never past its end. With it set,
// the file is cut or lengthened with zeros to the word's low bits taken modulo (size + kMaxGrowth +
// 1), and the bytes are then appended: a shorter file, a longer one, or one with another tail.
inline constexpr size_t kMaxGrowth = 4096;  // per patch, so that a run's file stays small

inline std::vector<uint8_t> patched(const std::vector<uint8_t>& base, std::span<const uint8_t> input) {
  std::vector<uint8_t> out = base;
  size_t at = 0;
  while (input.size() - at >= 5) {
    const uint32_t word = uint32_t{input[at]} | uint32_t{input[at + 1]} << 8 | uint32_t{input[at + 2]} << 16 |
                          uint32_t{input[at + 3]} << 24;
    const std::span<const uint8_t> bytes = input.subspan(at + 5, std::min<size_t>(input[at + 4], input.size() - at - 5));
    at += 5 + bytes.size();
    if (word >> 31) {
      out.resize((word & 0x7fffffffu) % (out.size() + kMaxGrowth + 1));
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (!out.empty()) {
      const size_t offset = word % out.size();
      std::copy_n(bytes.begin(), std::min(bytes.size(), out.size() - offset), out.begin() + offset);
    }
  }
  return out;
}

// The whole content of a file (empty when it cannot be read).
inline std::vector<uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A property that must hold; libFuzzer reports the abort with the input that broke it.
inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace qv::fuzz
