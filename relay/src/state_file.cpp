#include "relay/src/state_file.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/error.h"

namespace qv::relay {

namespace {

[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path) {
  throw Error("relay state " + step + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::optional<nlohmann::json> StateFile::load() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    fail("open", path_);
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto state = nlohmann::json::parse(text.str(), nullptr, false);
  if (state.is_discarded() || !state.is_object()) throw Error("relay state " + path_.string() + ": not a JSON object");
  return state;
}

void StateFile::save(const nlohmann::json& state) const {
  const std::filesystem::path tmp = path_.string() + ".tmp";
  const std::string text = state.dump();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open", tmp);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      fail("write", tmp);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail("fsync", tmp);
  }
  ::close(fd);
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) fail("rename", tmp);
}

}  // namespace qv::relay
