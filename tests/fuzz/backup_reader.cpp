// Fuzzes the backup file reader with hostile bytes: the input as a whole file, the header and
// trailer decoders alone, and a valid small file changed by the input, which must be refused
// unless the change left it as it was.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "backup/format.h"
#include "backup/reader.h"
#include "backup/writer.h"
#include "oplog/cbor.h"

namespace {

using qv::backup::BackupKey;
using qv::backup::Bytes;

void check(bool ok) {
  if (!ok) std::abort();
}

class MemoryFile : public qv::platform::OpenFile {
 public:
  explicit MemoryFile(Bytes data = {}) : data_(std::move(data)) {}
  std::size_t read(std::span<uint8_t> into, std::error_code& error) override {
    error.clear();
    const size_t n = std::min(into.size(), data_.size() - pos_);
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
  const Bytes& data() const { return data_; }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

BackupKey key() {
  BackupKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// A small valid file: three data frames at chunk 4096, then the trailer.
const Bytes& small_file() {
  static const Bytes file = [] {
    Bytes plain(2 * 4096 + 100);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    qv::backup::Salt salt{};
    MemoryFile source(plain), out;
    qv::backup::write_backup(source, out, key(), salt, 4096, {"main", "2025-01-01T00:00:00Z", "0.1.0", "澄屿", 37});
    return out.data();
  }();
  return file;
}

// True when the bytes verify; a refusal must be a VerifyError.
bool verifies(const Bytes& bytes) {
  MemoryFile file(bytes);
  try {
    qv::backup::verify_stream(file, key());
    return true;
  } catch (const qv::backup::VerifyError&) {
    return false;
  }
}

void decoders_alone(std::span<const uint8_t> input) {
  try {
    const qv::backup::Header h = qv::backup::decode_header(input);
    // What decodes writes back to a map that decodes the same.
    check(qv::backup::decode_header(qv::backup::encode_header(h)) == h);
  } catch (const qv::cbor::DecodeError&) {
  }
  try {
    const qv::backup::Trailer t = qv::backup::decode_trailer(input);
    check(qv::backup::decode_trailer(qv::backup::encode_trailer(t)) == t);
  } catch (const qv::cbor::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  verifies(Bytes(input.begin(), input.end()));
  decoders_alone(input);

  // The input as a change of the valid file: XORed over its first bytes, the rest appended.
  Bytes changed = small_file();
  for (size_t i = 0; i < size; ++i) {
    if (i < changed.size()) {
      changed[i] ^= data[i];
    } else {
      changed.push_back(data[i]);
    }
  }
  check(verifies(changed) == (changed == small_file()));
  return 0;
}
