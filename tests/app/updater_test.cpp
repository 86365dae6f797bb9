// The updater against a manifest and download server on 127.0.0.1, with a key pair made here.
#include "app/updater.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <curl/curl.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "platform/http_fetch.h"
#include "platform/minisign.h"
#include "util/minisign_signer.h"
#include "util/temp_dir.h"

namespace qv::app {
namespace {

// A TCP socket bound to an ephemeral port of 127.0.0.1, not yet listening.
int bind_loopback(uint16_t& port) {
  // The close-on-exec flag keeps the socket out of the program that the restart test executes in a
  // forked child.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The zeroed address asks for port 0, so the kernel picks a free port at bind. Reading the
  // socket's name back is how the caller learns which one.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Answers GET requests from a table; an entry may announce more bytes than it sends (a cut-off
// download). One request per connection.
class LoopbackServer {
 public:
  struct Entry {
    std::string body;
    size_t announced = std::string::npos;  // Content-Length; npos = the body's size
  };
  LoopbackServer() : fd_(bind_loopback(port_)) {
    ::listen(fd_, 8);
    // The socket is already listening when the thread starts, so a client that connects before the
    // first accept waits in the backlog and is not refused.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the socket down makes the blocked accept fail, and a failed accept is what ends
  // serve(). Without it the join would wait forever.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Replaces an earlier entry for the same path, so a test can change the offer between requests
  // while the server thread runs.
  void put(const std::string& path, Entry entry) {
    std::lock_guard lock(mutex_);
    table_[path] = std::move(entry);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    for (;;) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[2048];
      // A request may arrive in pieces, so reading goes on to the blank line that ends the
      // headers. A GET has no body to read after that.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Takes the text between the first two spaces. In "GET /latest.json HTTP/1.1" the path
      // starts at 4 and the next space is at 16, which gives 12 characters.
      std::string path = request.substr(4, request.find(' ', 4) - 4);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        auto found = table_.find(path);
        if (found == table_.end()) {
          answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
          const Entry& e = found->second;
          // When the announced length exceeds the body, the connection closes before the client
          // has what it was promised, which it sees as a cut-off transfer.
          size_t length = e.announced == std::string::npos ? e.body.size() : e.announced;
          answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" + e.body;
        }
      }
      ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }
  uint16_t port_ = 0;  // before fd_: the bind sets it
  int fd_;
  std::mutex mutex_;
  std::map<std::string, Entry> table_;  // guarded by mutex_
  std::thread thread_;
};

using test::read_text;

// The signature file has several lines, so it travels as base64 of its whole text. The other
// values are pasted in without JSON escaping and must hold no quotes or backslashes.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  std::string sig = util::base64_encode(test::bytes_of(signature));
  return R"({"version":")" + version + R"(","notes":"修了几处","pub_date":"2026-12-01T00:00:00Z","url":")" + url +
         R"(","signature":")" + sig + R"("})";
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The old program exits with 3 and the new ones with 0, so an exit status tells which of them
  // ran.
  void SetUp() override {
    exe_ = dir_.file("quorvel");
    std::ofstream(exe_) << kOld;
    ::chmod(exe_.c_str(), 0755);
  }
  // Each call gives a fresh updater with nothing downloaded. The running version is 1.2.0, the
  // mark that offered versions are compared with.
  Updater updater() { return Updater({{server_.url("/latest.json")}, signer_.public_key_setting()}, "1.2.0", exe_); }
  // Serves `program` as the download of `version`, signed with its signature file.
  void offer(const std::string& version, const std::string& program, const std::string& signature,
             size_t announced = std::string::npos) {
    server_.put("/latest.json", {manifest(version, server_.url("/quorvel-new"), signature)});
    server_.put("/quorvel-new", {program, announced});
  }
  // Lists what lies beside the executable, which is where a temporary file forgotten by an install
  // would show up.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path() != exe_) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static constexpr const char* kOld = "#!/bin/sh\nexit 3\n";
  test::TempDir dir_;
  std::filesystem::path exe_;
  LoopbackServer server_;
  test::MinisignSigner signer_;
};

TEST_F(UpdaterTest, ANewerSignedVersionIsInstalledWithProgressAndRestarts) {
  const std::string marker = (dir_.path() / "restarted").string();
  // The script writes its own path and first argument to the marker file, so the marker proves
  // both that the new program ran and that the restart passed its arguments on.
  const std::string program = "#!/bin/sh\necho \"$0 $1\" > " + marker + "\n";
  // A pre-release of 1.3.0 still ranks above the running 1.2.0, so it counts as newer.
  offer("1.3.0-rc.1", program, signer_.sign(test::bytes_of(program)));
  Updater up = updater();
  auto found = up.check();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "1.3.0-rc.1");
  EXPECT_EQ(found->notes, "修了几处");

  std::vector<std::string> events;
  // The chunk callback adds up the sizes and the finish callback records the sum, so the second
  // event equals the program's size only if the whole body was reported before the finish.
  size_t received = 0;
  up.download({[&](std::optional<uint64_t> n) { events.push_back("started " + (n ? std::to_string(*n) : "?")); },
               [&](size_t n) { received += n; },
               [&] { events.push_back("finished " + std::to_string(received)); }});
  const std::string size = std::to_string(program.size());
  EXPECT_EQ(events, (std::vector<std::string>{"started " + size, "finished " + size}));
  EXPECT_EQ(read_text(exe_), kOld);  // nothing changes before the install

  // The install and the restart run in a child, which the new program replaces.
  pid_t child = ::fork();
  // Exit code 90 means the install threw, 91 that the restart returned, and 0 comes from the new
  // script. The child leaves by _exit because fork copied only the calling thread: unwinding into
  // the fixture would join a server thread that does not exist in the child.
  if (child == 0) {
    try {
      up.install();
    } catch (...) {
      _exit(90);
    }
    restart_process(exe_, {exe_.string(), "--again"});
    _exit(91);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(exe_), program);
  EXPECT_EQ(read_text(marker), exe_.string() + " --again\n");
  struct stat st {};
  ::stat(exe_.c_str(), &st);
  // The installed file has to be executable like the one it replaced, so the permission bits are
  // compared on their own, without the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"restarted"});
}

// Every refusal installs nothing: the old executable stays, and no temporary file is left.
TEST_F(UpdaterTest, RefusedUpdatesLeaveTheOldExecutable) {
  const std::string program = "#!/bin/sh\nexit 0\n";
  test::MinisignSigner stranger;
  struct Case {
    const char* name;
    std::string version;
    std::string signature;
    size_t announced;
    const char* text;  // a part of the refusal text
  };
  // Each row breaks one condition and leaves the rest valid. The bad signature is made over the
  // program plus one "x", and the wrong key signs the right bytes. 1.2.0-rc.1 ranks below the
  // release 1.2.0. The truncated row sends 17 bytes but announces 117.
  const std::vector<Case> cases = {
      {"bad signature", "1.3.0", signer_.sign(test::bytes_of(program + "x")), std::string::npos, "签名校验不通过"},
      {"wrong key", "1.3.0", stranger.sign(test::bytes_of(program)), std::string::npos, "不是用本程序的密钥签名的"},
      {"same version", "1.2.0", signer_.sign(test::bytes_of(program)), std::string::npos, "没有比当前版本 1.2.0 更新的版本"},
      {"older version", "1.1.9", signer_.sign(test::bytes_of(program)), std::string::npos, "没有比当前版本 1.2.0 更新的版本"},
      {"release below its pre-release", "1.2.0-rc.1", signer_.sign(test::bytes_of(program)), std::string::npos,
       "没有比当前版本"},
      {"truncated download", "1.3.0", signer_.sign(test::bytes_of(program)), program.size() + 100, "下载更新失败"},
  };
  for (const Case& c : cases) {
    offer(c.version, program, c.signature, c.announced);
    Updater up = updater();
    // The refusal may come from the download or from the install. The test accepts either step and
    // checks the text alone.
    try {
      up.download({});
      up.install();
      ADD_FAILURE() << c.name << ": installed";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_THROW(up.install(), Error) << c.name;  // nothing was kept to install
    EXPECT_EQ(read_text(exe_), kOld) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(UpdaterTest, ABrokenManifestOrServerIsAnErrorAndPlainHttpOnlyOnLoopback) {
  // The bodies are JSON cut off after its first brace, a manifest without url and signature, and
  // one whose version is not a number.
  for (const std::string& body : {std::string("{"), std::string(R"({"version":"1.3.0"})"),
                                  std::string(R"({"version":"one","url":"u","signature":"AAAA"})")}) {
    server_.put("/latest.json", {body});
    EXPECT_THROW(updater().check(), Error) << body;
  }
  Updater missing({{server_.url("/absent.json")}, signer_.public_key_setting()}, "1.2.0", exe_);
  EXPECT_THROW(missing.check(), Error);
  // The text is checked as well as the type, because a failed host lookup would also end in an
  // Error and could pass for the refusal.
  Updater remote({{"http://updates.example.com/latest.json"}, signer_.public_key_setting()}, "1.2.0", exe_);
  try {
    remote.check();
    ADD_FAILURE() << "fetched a plain http address off loopback";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("refused address"), std::string::npos) << e.what();
  }
}

// A TCP port of 127.0.0.1 that is bound and, unless listening, refuses every connection; a listening
// one that never accepts leaves a request unanswered.
class QuietPort {
 public:
  // With a backlog and no accept, the kernel completes the handshake and the client then waits for
  // an answer, so the request times out. Without listen the connection itself is refused.
  explicit QuietPort(bool listening) : fd_(bind_loopback(port_)) {
    if (listening) ::listen(fd_, 8);
  }
  ~QuietPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest.json"; }

 private:
  uint16_t port_ = 0;  // before fd_: the bind sets it
  int fd_;
};

// Returns the kind of failure of one fetch. A fetch that succeeds is recorded as a test failure,
// and Other is returned so that the caller's comparison can still run.
platform::FetchFailure failure_of(const std::string& url, long timeout_seconds = 10) {
  try {
    platform::http_get(url, {}, 1 << 20, timeout_seconds);
  } catch (const platform::FetchError& e) {
    return e.kind;
  }
  ADD_FAILURE() << url << " answered";
  return platform::FetchFailure::Other;
}

// The check's failure is the cause in the program's words with the raw detail after it, and never
// carries the page's own prefix "检查更新失败:".
TEST_F(UpdaterTest, TransportFailuresReadInTheProgramsOwnWords) {
  using F = platform::FetchFailure;
  QuietPort refusing(false);
  QuietPort silent(true);
  EXPECT_EQ(failure_of(refusing.url()), F::ConnectFailed);
  // One second is enough because this port never answers, and the default of ten would only
  // lengthen the test.
  EXPECT_EQ(failure_of(silent.url(), 1), F::Timeout);
  EXPECT_EQ(failure_of(server_.url("/absent.json")), F::HttpStatus);
  EXPECT_EQ(failure_of("http://updates.example.com/latest.json"), F::RefusedAddress);

  // The third column says whether the network is up. It turns an unresolved host from HostNotFound
  // into NoNetwork, but the system error decides a failed connect: ENETUNREACH gives NoNetwork
  // with the network up, and ECONNREFUSED stays ConnectFailed with it down.
  const std::vector<std::tuple<CURLcode, long, bool, F>> codes = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, true, F::HostNotFound},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, F::NoNetwork},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, true, F::NoNetwork},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, F::ConnectFailed},
      {CURLE_OPERATION_TIMEDOUT, 0, true, F::Timeout},
      {CURLE_PEER_FAILED_VERIFICATION, 0, true, F::BadCertificate},
      {CURLE_RECV_ERROR, ECONNRESET, true, F::CutOff},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, true, F::Other},
  };
  for (const auto& [code, os_errno, network_up, want] : codes) {
    EXPECT_EQ(platform::classify_transfer_failure(code, os_errno, network_up), want) << curl_easy_strerror(code);
  }

  const std::string raw = "Could not resolve host: updates.quorvel.invalid";
  const std::vector<std::pair<F, std::string>> words = {
      {F::NoNetwork, "没有网络连接"},
      {F::HostNotFound, "找不到更新服务器"},
      {F::Timeout, "更新服务器响应超时"},
      {F::BadCertificate, "更新服务器的证书校验不通过"},
      {F::Other, "网络传输出错"},
  };
  for (const auto& [kind, text] : words) {
    EXPECT_EQ(transfer_failure_text(platform::FetchError(kind, raw)), text + "(" + raw + ")");
  }

  // Repeats the refused connection through check(), so that classification and wording are tested
  // together and not just one by one.
  Updater up({{refusing.url()}, signer_.public_key_setting()}, "1.2.0", exe_);
  try {
    up.check();
    ADD_FAILURE() << "checked against a refusing port";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("连不上更新服务器(")) << e.what();
    EXPECT_EQ(std::string(e.what()).find("检查更新失败"), std::string::npos) << e.what();
  }
}

TEST_F(UpdaterTest, AnUnwritableProgramFolderFailsWithThePackageManagerHint) {
  const std::string program = "#!/bin/sh\nexit 0\n";
  auto folder = dir_.file("system");
  std::filesystem::create_directories(folder);
  auto exe = folder / "quorvel";
  // The old program is written before the folder loses its write permission, since afterwards an
  // ordinary user could not create it.
  std::ofstream(exe) << kOld;
  ::chmod(folder.c_str(), 0555);
  // Permissions do not bind root; /proc refuses new files to everyone.
  const bool root_bypasses = ::access(folder.c_str(), W_OK) == 0;
  const std::filesystem::path target = root_bypasses ? std::filesystem::path("/proc/quorvel") : exe;
  offer("1.3.0", program, signer_.sign(test::bytes_of(program)));
  Updater up({{server_.url("/latest.json")}, signer_.public_key_setting()}, "1.2.0", target);
  // The download has to succeed even though the target cannot be written. It stands outside the
  // try block, so an error here fails the test and is not taken for the hint.
  up.download({});
  try {
    up.install();
    ADD_FAILURE() << "installed into a read-only folder";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("软件包管理器"), std::string::npos) << e.what();
  }
  ::chmod(folder.c_str(), 0755);
  // The folder is writable again by now, which lets the temporary directory be removed. When the
  // target was the /proc path, this file was not the one being installed over.
  EXPECT_EQ(read_text(exe), kOld);
}

TEST(UpdaterKeyTest, TheBuiltInKeyIsAMinisignPublicKey) {
  // The other tests sign with keys made at run time and would pass with a malformed built-in key,
  // so the generated one is parsed here.
  const std::string key = build_generated_context().updater.public_key;
  EXPECT_EQ(key.size(), 152u);
  EXPECT_NO_THROW(platform::parse_minisign_key(key));
}

}  // namespace
}  // namespace qv::app
