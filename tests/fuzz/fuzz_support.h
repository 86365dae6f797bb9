// Helpers of the fuzz targets. InputFile: the input of one fuzz run as a file, for the readers whose
// way in is a path: one private temporary directory per process (removed when the process ends),
// one file in it, rewritten by every run. patched: a valid file changed by the input, for formats
// whose valid files are too large to keep as seeds.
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
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    path_ = dir_ / name;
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

// The bytes of `base` with the input's patches written over them, in order. A patch is a 4-byte
// little-endian offset (taken modulo the size), a length byte and that many bytes, cut at the end;
// a tail too short for a patch is ignored, so an empty input leaves `base` as it is.
inline std::vector<uint8_t> patched(const std::vector<uint8_t>& base, std::span<const uint8_t> input) {
  std::vector<uint8_t> out = base;
  size_t at = 0;
  while (!out.empty() && input.size() - at >= 5) {
    const size_t offset = (size_t{input[at]} | size_t{input[at + 1]} << 8 | size_t{input[at + 2]} << 16 |
                           size_t{input[at + 3]} << 24) % out.size();
    const size_t length = std::min<size_t>(input[at + 4], input.size() - at - 5);
    at += 5;
    for (size_t i = 0; i < length && offset + i < out.size(); ++i) out[offset + i] = input[at + i];
    at += length;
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
