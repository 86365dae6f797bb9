/*
 * Checks for, downloads and installs a new version of the program, and answers the page's calls
 * for these steps. check fetches the manifest and remembers a newer offer in checked_; download
 * fetches that offer and keeps the bytes in verified_ once their signature verifies; install
 * writes verified_ over the executable. The mutex guards these two members only briefly and is not
 * held during network or disk work. run_updater_operation starts a thread per call, and whatever
 * touches the windows or restarts the process is posted back through the shell.
 */
#include "app/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/error.h"
#include "base/log.h"
#include "base/util/base64.h"
#include "platform/http_fetch.h"
#include "platform/minisign.h"
#include "platform/semver.h"
#include "platform/shell.h"

namespace qv::app {

namespace {

using nlohmann::json;

std::string system_text(int error) { return std::strerror(error); }

platform::SemVer version_or_throw(const std::string& text, const char* what) {
  auto v = platform::parse_semver(text);
  if (!v) throw Error(fmt::format("{}不是语义化版本号:{}", what, text));
  return *v;
}

// Versions compare as semantic versions, not as text, so 0.10.0 is newer than 0.9.0. Text that
// does not parse, on either side, throws instead of counting as "not newer".
bool newer(const std::string& offered, const std::string& current) {
  return platform::compare_semver(version_or_throw(offered, "更新清单的版本"), version_or_throw(current, "当前版本")) > 0;
}

// A member of another type is refused even when it is optional; only an absent or null one becomes
// empty text.
std::string text_member(const json& manifest, const char* name, bool required) {
  auto found = manifest.find(name);
  if (found == manifest.end() || found->is_null()) {
    if (required) throw Error(fmt::format("更新清单的格式不对:缺少 {}", name));
    return {};
  }
  if (!found->is_string()) throw Error(fmt::format("更新清单的格式不对:{} 不是文本", name));
  return found->get<std::string>();
}

}  // namespace

UpdateInfo parse_manifest(std::string_view body, const std::string& current) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so it meets
  // the same refusal as an array or a number.
  json manifest = json::parse(body, nullptr, false);
  if (!manifest.is_object()) throw Error("更新清单的格式不对:不是 JSON 对象");
  UpdateInfo info{text_member(manifest, "version", true), current, text_member(manifest, "notes", false),
                  text_member(manifest, "pub_date", false), text_member(manifest, "url", true), {}};
  std::string signature = text_member(manifest, "signature", true);
  try {
    auto bytes = util::base64_decode(signature);
    info.signature.assign(bytes.begin(), bytes.end());
  } catch (const std::exception&) {
    throw Error("更新包的签名格式不对:不是 base64");
  }
  return info;
}

namespace {

// Returns only when the signature verifies; every other outcome throws, so the caller may keep the
// data after a plain return.
void verify(const UpdaterSettings& settings, const UpdateInfo& info, const std::vector<uint8_t>& data) {
  if (settings.public_key.empty()) throw Error("本版本没有配置更新公钥,不能安装更新");
  using Kind = platform::MinisignError::Kind;
  try {
    platform::verify_minisign(platform::parse_minisign_key(settings.public_key), info.signature, data);
  } catch (const platform::MinisignError& e) {
    switch (e.kind) {
      case Kind::BadKey: throw Error(fmt::format("更新公钥无效:{}", e.what()));
      case Kind::BadSignatureFormat: throw Error(fmt::format("更新包的签名格式不对:{}", e.what()));
      case Kind::WrongKey: throw Error("更新包不是用本程序的密钥签名的,没有安装");
      case Kind::BadSignature: throw Error("更新包的签名校验不通过,没有安装");
    }
    // Reached only for a kind the switch does not name; without the rethrow the function would
    // return as if the data had verified.
    throw;
  }
}

// Writes data to a new file in dir and returns its path; the caller renames it.
std::filesystem::path write_beside(const std::filesystem::path& dir, const std::vector<uint8_t>& data, mode_t mode) {
  // The file goes into the target's own folder because rename cannot cross file systems. mkstemp
  // replaces the X characters in place, so pattern then holds the real name.
  std::string pattern = (dir / ".quorvel-update-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw Error(fmt::format("无法写入程序所在的文件夹 {}:{};用软件包安装的请通过软件包管理器更新", dir.string(),
                            system_text(errno)));
  }
  std::filesystem::path temp = pattern;
  // Takes the error as a value, since close and unlink may change errno. It always throws, so the
  // code after a call to it does not run.
  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw Error(fmt::format("写入更新失败:{}", system_text(error)));
  };
  // write may take only part of the data: if 4 of 10 bytes go out, the next round starts at offset
  // 4 with 6 left.
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it.
    if (n <= 0) fail(n < 0 ? errno : EIO);
    at += static_cast<size_t>(n);
  }
  // mkstemp creates the file readable and writable by its owner only, so the mode has to be set.
  // The fsync comes before the caller's rename, so the new name does not point at contents that
  // are not yet on disk.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) fail(errno);
  // close can report a late write error. fail is not used here because it would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    throw Error(fmt::format("写入更新失败:{}", system_text(error)));
  }
  return temp;
}

}  // namespace

std::string transfer_failure_text(const platform::FetchError& error) {
  using F = platform::FetchFailure;
  const char* words = "网络传输出错";
  switch (error.kind) {
    case F::RefusedAddress: words = "更新地址不被允许"; break;
    case F::NoNetwork: words = "没有网络连接"; break;
    case F::HostNotFound: words = "找不到更新服务器"; break;
    case F::ConnectFailed: words = "连不上更新服务器"; break;
    case F::Timeout: words = "更新服务器响应超时"; break;
    case F::BadCertificate: words = "更新服务器的证书校验不通过"; break;
    case F::HttpStatus: words = "更新服务器的答复不对"; break;
    case F::CutOff: words = "传输中途断了"; break;
    case F::TooLarge: words = "内容超出大小上限"; break;
    case F::Other: break;
  }
  return fmt::format("{}({})", words, error.what());
}

Updater::Updater(UpdaterSettings settings, std::string current_version, std::filesystem::path executable)
    : settings_(std::move(settings)), current_version_(std::move(current_version)), executable_(std::move(executable)) {}

std::optional<UpdateInfo> Updater::check() {
  if (settings_.endpoints.empty()) throw Error("没有配置更新地址");
  std::vector<uint8_t> body;
  try {
    body = platform::http_get(settings_.endpoints.front(), {}, 1 << 20, 60);
  } catch (const platform::FetchError& e) {
    throw Error(transfer_failure_text(e));  // the page puts "检查更新失败:" before it
  }
  UpdateInfo info = parse_manifest(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                   current_version_);
  std::lock_guard lock(mutex_);
  // A new check drops an earlier download, even when the same version is offered again, so a
  // download must come before the next install.
  verified_.reset();
  if (!newer(info.version, current_version_)) {
    checked_.reset();
    return std::nullopt;
  }
  checked_ = info;
  return info;
}

UpdateInfo Updater::download(const DownloadEvents& events) {
  std::optional<UpdateInfo> info;
  {
    std::lock_guard lock(mutex_);
    info = checked_;
  }
  if (!info) info = check();
  if (!info) throw Error(fmt::format("没有比当前版本 {} 更新的版本", current_version_));
  if (!newer(info->version, current_version_)) {
    throw Error(fmt::format("{} 不比当前版本 {} 新,不安装", info->version, current_version_));
  }
  std::vector<uint8_t> data;
  try {
    data = platform::http_get(info->url, {events.started, events.chunk});
  } catch (const platform::FetchError& e) {
    throw Error(fmt::format("下载更新失败:{}", transfer_failure_text(e)));
  }
  // Throws on a bad signature, so neither the finished event nor the two stores below happen for
  // such data.
  verify(settings_, *info, data);
  if (events.finished) events.finished();
  std::lock_guard lock(mutex_);
  // Another check may have changed checked_ while the download ran; storing both members under one
  // lock keeps the offer and its bytes matched.
  checked_ = info;
  verified_ = std::move(data);
  return *info;
}

void Updater::install() {
  std::vector<uint8_t> data;
  {
    std::lock_guard lock(mutex_);
    if (!verified_) throw Error("还没有下载好的更新");
    // Copied, so the lock is not held during the disk work and a failed install can be tried again
    // without a new download.
    data = *verified_;
  }
  const std::filesystem::path dir = executable_.parent_path();
  struct stat old {};
  // The mask strips the file type and keeps the permission bits, so 0100755 becomes 0755. 0755 is
  // also used when the old file cannot be read.
  mode_t mode = ::stat(executable_.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0755;
  std::filesystem::path temp = write_beside(dir, data, mode);
  // rename swaps the name in one step, and the running process keeps using the old file's
  // contents.
  if (::rename(temp.c_str(), executable_.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    throw Error(fmt::format("替换程序文件失败:{}", system_text(error)));
  }
  // The new name survives a power cut once the folder is on disk; a failure here loses nothing.
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  std::lock_guard lock(mutex_);
  verified_.reset();
}

std::filesystem::path current_executable() {
  std::error_code error;
  // Once an install has replaced the file, Linux adds " (deleted)" to this link's text, so the
  // path has to be read before that. A failure gives an empty path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

void restart_process(const std::filesystem::path& executable, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings of argv and executable, which must stay unchanged until
  // execv; the list must end with a null pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(executable.c_str()));
  args.push_back(nullptr);
  // execv discards whatever is still in the stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(executable.c_str(), args.data());
  // Reached only when execv failed; the old process then goes on running.
  log_warn(fmt::format("重启失败:{}", system_text(errno)));
}

namespace {

std::string update_json(const std::optional<UpdateInfo>& info) {
  if (!info) return "null";
  // The url and the signature are not passed to the page. An empty date becomes null.
  nlohmann::ordered_json value = {{"version", info->version},
                                  {"current_version", info->current_version},
                                  {"notes", info->notes},
                                  {"date", info->date.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(info->date)}};
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

DownloadEvents progress_to(App& app, const std::string& label) {
  auto send = [&app, label](json payload) {
    std::string text = payload.dump();
    // Posted because this runs on the download's thread. The window is looked up only when the
    // task runs, as it may have gone by then.
    app.shell.post([&app, label, text] {
      if (app.shell.has_window(label)) app.shell.emit(label, "updater://download-progress", text);
    });
  };
  return {[send](std::optional<uint64_t> length) {
            send({{"event", "Started"}, {"content_length", length ? json(*length) : json()}});
          },
          [send](size_t bytes) { send({{"event", "Progress"}, {"chunk_length", bytes}}); },
          [send] { send({{"event", "Finished"}}); }};
}

// One operation, on a thread of its own; its failure is the call's refusal.
void run_in_background(App& app, const std::string& op, const std::string& label,
                       const std::shared_ptr<platform::PageReply>& reply) {
  try {
    Updater& updater = *app.updater;
    if (op == "check") {
      reply->resolve(update_json(updater.check()));
      return;
    }
    // "download_and_install" passes through both steps; "install" alone relies on what an earlier
    // download kept.
    if (op != "install") updater.download(progress_to(app, label));
    if (op == "download") {
      reply->resolve("null");
      return;
    }
    updater.install();
    reply->resolve("null");
    // Posted after the answer, so the page has it before the process is replaced.
    app.shell.post([&app] { restart_process(app.updater->executable(), app.argv); });
  } catch (const Error& e) {
    reply->reject(e.what());
  } catch (const std::exception& e) {
    reply->reject(fmt::format("更新失败:{}", e.what()));
  }
}

}  // namespace

void run_updater_operation(App& app, const platform::PageCall& call, const std::shared_ptr<platform::PageReply>& reply) {
  if (!app.updater) {
    reply->reject("更新功能没有启用");
    return;
  }
  // "plugin:updater|check" gives "check". Without a '|', npos + 1 wraps to 0 and the whole name is
  // taken.
  const std::string op = call.name.substr(call.name.find('|') + 1);
  if (op != "check" && op != "download" && op != "install" && op != "download_and_install") {
    reply->reject(fmt::format("{} is not available", call.name));
    return;
  }
  // A panic ends the thread (its hook has reported it); the call is then answered as unanswered.
  std::thread([&app, op, label = call.label, reply] {
    // op, label and reply are held by value because the thread outlives this call; app is a
    // reference and must outlive the detached thread.
    run_catching_panic([&] { run_in_background(app, op, label, reply); });
  }).detach();
}

}  // namespace qv::app
