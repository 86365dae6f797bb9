// Helpers of the backup tests: files in memory, and backup files made and checked on disk.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "backup/format.h"
#include "backup/reader.h"
#include "backup/writer.h"
#include "base/platform/files.h"

namespace qv::test {

using backup::BackupKey;
using backup::Bytes;
using backup::Salt;

// A readable or writable file in memory. A source hands out at most `max_read` bytes per read,
// cycling through `read_sizes` when that is set.
class MemoryFile : public platform::OpenFile {
 public:
  MemoryFile() = default;
  explicit MemoryFile(Bytes data) : data_(std::move(data)) {}

  std::size_t read(std::span<uint8_t> into, std::error_code& error) override {
    error.clear();
    size_t n = std::min(into.size(), data_.size() - pos_);
    if (!read_sizes_.empty()) n = std::min(n, read_sizes_[reads_++ % read_sizes_.size()]);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, into.begin());
    pos_ += n;
    return n;
  }
  std::size_t write(std::span<const uint8_t> bytes, std::error_code& error) override {
    error.clear();
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::error_code sync() override { return {}; }

  void set_read_sizes(std::vector<size_t> sizes) { read_sizes_ = std::move(sizes); }
  const Bytes& data() const { return data_; }

 private:
  Bytes data_;
  size_t pos_ = 0;
  std::vector<size_t> read_sizes_;
  size_t reads_ = 0;
};

inline BackupKey test_key(uint8_t first = 0) {
  BackupKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

inline Salt test_salt(uint8_t first = 0xA0) {
  Salt salt;
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(first + i);
  return salt;
}

// n bytes of a fixed pattern.
inline Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

inline backup::TrailerMeta test_meta() {
  return {"main", "2025-01-01T00:00:00Z", "0.1.0", std::string("澄屿 笔记"), 37};
}

// The backup file of plain, written in memory.
inline Bytes backup_bytes(const Bytes& plain, uint32_t chunk = 4096, const BackupKey& key = test_key(),
                          const Salt& salt = test_salt(), const backup::TrailerMeta& meta = test_meta()) {
  MemoryFile source(plain), output;
  backup::write_backup(source, output, key, salt, chunk, meta);
  return output.data();
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One frame as it stands in a file.
struct FrameSpan {
  size_t offset = 0;  // of the kind byte
  uint8_t kind = 0;
  uint32_t sealed_len = 0;
  size_t end() const { return offset + 5 + sealed_len; }
};

// The frames of a well-formed file, walked by their length fields.
inline std::vector<FrameSpan> frames_of(const Bytes& file) {
  const uint32_t header_len = file[6] | file[7] << 8 | file[8] << 16 | static_cast<uint32_t>(file[9]) << 24;
  std::vector<FrameSpan> out;
  for (size_t at = 10 + header_len; at < file.size();) {
    FrameSpan f{at, file[at],
                file[at + 1] | file[at + 2] << 8 | file[at + 3] << 16 | static_cast<uint32_t>(file[at + 4]) << 24};
    out.push_back(f);
    at = f.end();
  }
  return out;
}

// What verify_backup says of a file: "ok" or the display text.
inline std::string verdict(const std::filesystem::path& path, const BackupKey& key = test_key()) {
  try {
    backup::verify_backup(path, key);
    return "ok";
  } catch (const backup::VerifyError& e) {
    return e.text();
  }
}

inline backup::VerifyError::Kind verify_kind(const std::filesystem::path& path, const BackupKey& key = test_key()) {
  try {
    backup::verify_backup(path, key);
  } catch (const backup::VerifyError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "the file verified";
  return backup::VerifyError::Kind::Gone;
}

}  // namespace qv::test
