/*
 * Creates throwaway certificates, runs the relay binary as a child process over two pipes, and
 * supplies raw TCP connections and test devices to use against it. launch forks the child and
 * waits in read_port until the port is known, so a constructed RelayProcess can be connected to at
 * once. pid_ and the two pipe streams describe the running child; kill and terminate reap it and
 * reset them, which has to happen before start launches again. control, fault and seed_account
 * talk over the pipes and so need a running relay with --test-control.
 */
#include "util/relay_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/util/text.h"

namespace qv::test {
namespace {

// The free function is a template argument, so the deleter holds no state and each OpenSSL handle
// is released on every path, including when check throws.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS material: ") + what);
}

// The two null arguments select OpenSSL's default library context and no property query.
PkeyPtr new_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "keygen");
  return key;
}

// The context names issuer and subject because some values are worked out from them: "hash" for
// the subject key identifier is computed from the subject's public key, so the key must already be
// set. X509_add_ext stores a copy, which is why ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns a certificate that is still unsigned. The signature covers the extensions, so callers
// add those first and sign last. A null issuer makes the certificate name itself as issuer, as a
// root does.
X509Ptr new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes the certificate if there is one, otherwise the private key, unencrypted. The file is
// closed before the result is checked, so a failed write does not leak the handle.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  const bool ok = cert ? PEM_write_X509(f, cert) : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  check(ok, "write");
}

}  // namespace

// The CA is finished first because the leaf copies its subject as issuer name and is signed with
// its key.
TlsFiles make_test_tls(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  auto ca_key = new_key();
  auto ca = new_cert(ca_key.get(), "quorvel test CA", nullptr, 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  auto leaf_key = new_key();
  auto leaf = new_cert(leaf_key.get(), "quorvel test relay", ca.get(), 2);
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (n.find_first_not_of("0123456789.:") == std::string::npos ? "IP:" : "DNS:") + n;
  }
  add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");

  TlsFiles files{dir / "ca.pem", dir / "leaf.pem", dir / "leaf.key"};
  write_pem(files.ca_cert, ca.get(), nullptr);
  write_pem(files.leaf_cert, leaf.get(), nullptr);
  write_pem(files.leaf_key, nullptr, leaf_key.get());
  return files;
}

// Port 0 lets the kernel pick a free port, so relays of parallel tests do not collide. tls_ reads
// options_ rather than the moved-from parameter, which works because options_ is declared first.
RelayProcess::RelayProcess(Options options) : options_(std::move(options)), tls_(options_.tls.has_value()) {
  launch("127.0.0.1:0");
}

void RelayProcess::launch(const std::string& listen) {
  std::vector<std::string> args = {QV_RELAY_BIN, "--listen", listen};
  if (!options_.serving) args.push_back("--test-control");
  if (options_.tls) {
    args.insert(args.end(), {"--tls-cert", options_.tls->leaf_cert.string(), "--tls-key", options_.tls->leaf_key.string()});
  }
  if (!options_.state_file.empty()) args.insert(args.end(), {"--state-file", options_.state_file.string()});
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the relay. If it inherited the write end of
  // its own stdin, it would not see end of file when the parent closes its side. dup2 clears the
  // flag on the copies the child does need.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::error_code size_ec;
  // The log is appended to, so its size before the fork marks where this launch's lines begin. A
  // file that does not exist yet sets size_ec and counts as 0.
  const auto logged = options_.log_file.empty() ? 0 : std::filesystem::file_size(options_.log_file, size_ec);
  log_start_ = size_ec ? 0 : logged;
  const int log = options_.log_file.empty()
                      ? -1
                      : ::open(options_.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (log >= 0) dup2(log, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  if (log >= 0) close(log);
  // The parent drops the child's ends; while it held out[1], reading from a dead relay would block
  // instead of reporting end of file.
  close(in[0]);
  close(out[1]);
  to_child_ = fdopen(in[1], "w");
  from_child_ = fdopen(out[0], "r");
  port_ = read_port();
  if (port_ == 0) {
    kill();  // it ended (a port in use, a state file it cannot read): reaped, pipes closed
    throw std::runtime_error("quorvel-relay did not start");
  }
}

// The first stdout line with --test-control; else the port of the "listening on" line this launch
// logs, looked for until the relay has ended or 5 s have passed. 0 when there is none.
uint16_t RelayProcess::read_port() {
  if (!options_.serving) {
    char line[64] = {};
    // fgets blocks until the relay prints its line, or returns null once the relay exits and its
    // stdout closes.
    return std::fgets(line, sizeof line, from_child_) ? static_cast<uint16_t>(std::stoul(line)) : 0;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto ended = [this] {
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so that kill or terminate can still wait for it.
    // si_pid stays 0 while the child is running.
    return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
  };
  while (std::chrono::steady_clock::now() < until && !ended()) {
    std::ifstream in(options_.log_file);
    in.seekg(static_cast<std::streamoff>(log_start_));
    const std::string marker = " listening on ";
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.rfind(marker);
      if (at == std::string::npos) continue;
      const std::string endpoint = line.substr(at + marker.size(), line.find(' ', at + marker.size()) - at - marker.size());
      return static_cast<uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Nulling the streams makes a second call, or the destructor after kill, skip them instead of
// closing twice.
void RelayProcess::close_pipes() {
  if (to_child_) std::fclose(to_child_);
  if (from_child_) std::fclose(from_child_);
  to_child_ = from_child_ = nullptr;
}

// The blocking waitpid reaps the child, so its pid is released before pid_ is cleared. Calling
// this with no child running only closes what is still open. port_ is left as it is, since start
// reads it.
void RelayProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  close_pipes();
}

// Returns -1 also when no child is running or when a signal ended it, because only a normal exit
// has an exit status.
int RelayProcess::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0, code = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      // Marks the forced kill, so the status just collected is not decoded as an exit code.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status != -1 && WIFEXITED(status)) code = WEXITSTATUS(status);
  pid_ = -1;
  close_pipes();
  return code;
}

void RelayProcess::start() {
  // The old listener's port is free again at once: the relay's acceptor reuses the address.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    try {
      launch("127.0.0.1:" + std::to_string(port_));
      return;
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() > until) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// Closing stdin comes first because end of file is what ends a --test-control relay. The read end
// of its stdout stays open until the child is gone, so its last output does not hit a closed pipe.
RelayProcess::~RelayProcess() {
  if (to_child_) std::fclose(to_child_);
  to_child_ = nullptr;
  if (pid_ > 0 && options_.serving) ::kill(pid_, SIGTERM);  // only --test-control ends with its stdin
  if (pid_ > 0) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (from_child_) std::fclose(from_child_);
}

// Under TLS, a client that checks host names needs host to be one of the names given to
// make_test_tls.
std::string RelayProcess::url(const std::string& host) const {
  return (tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/ws";
}

// dump() escapes line breaks inside strings, so the added one marks the end of the command.
// Without the flush the command would sit in the stdio buffer while fgets waits for an answer.
nlohmann::json RelayProcess::control(const nlohmann::json& command) {
  const std::string line = command.dump() + "\n";
  std::fputs(line.c_str(), to_child_);
  std::fflush(to_child_);
  std::string answer;
  char buf[4096];
  // An answer longer than 4095 characters arrives in several pieces, joined until the line break.
  while (std::fgets(buf, sizeof buf, from_child_)) {
    answer += buf;
    if (answer.back() == '\n') break;
  }
  // Parsing without exceptions turns an empty or broken answer, as from a relay that died, into a
  // test failure that shows the command. The failure is non-fatal, so the caller still gets the
  // value.
  auto json = nlohmann::json::parse(answer, nullptr, false);
  EXPECT_TRUE(json.is_object() && json.value("ok", false)) << command.dump() << " -> " << answer;
  return json;
}

// Only polls the pipe and does not read, so an answer that arrives is still waiting there
// afterwards.
bool RelayProcess::answers(const nlohmann::json& command, std::chrono::milliseconds wait) {
  const std::string line = command.dump() + "\n";
  std::fputs(line.c_str(), to_child_);
  std::fflush(to_child_);
  pollfd p{fileno(from_child_), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & POLLIN);
}

void RelayProcess::fault(nlohmann::json switches) {
  switches["cmd"] = "fault";
  control(switches);
}

// Both addresses are IPv4 and are parsed before the socket exists, so a bad one returns without
// anything to close. The local port stays 0 for the kernel to choose. The caller owns the returned
// descriptor.
int connect_tcp(const std::string& ip, uint16_t port, const std::string& from) {
  sockaddr_in addr{}, local{};
  addr.sin_family = local.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return -1;
  if (!from.empty() && inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && !from.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool closed_within(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(scaled(within).count())) <= 0) return false;
  char byte;
  // A closed peer makes the socket readable: recv gives 0 for an orderly close and -1 for a reset.
  // Actual data gives 1, which means still open, and that byte is consumed.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

sync::transport::SyncIdentity TestDevice::identity(const std::string& server_url) const {
  sync::transport::SyncIdentity id;
  id.account_id = account;
  id.device_id = device;
  id.device_key = seed;
  id.server_url = server_url;
  return id;
}

// The seed must be filled before the public key is derived from it, or the two would not match.
TestDevice make_device(std::string account, std::string device) {
  TestDevice d{std::move(account), std::move(device)};
  randombytes_buf(d.seed.data(), d.seed.size());
  d.pubkey = sync::transport::device_signing_key(d.seed);
  return d;
}

// All devices are registered under the first one's account. An empty list throws from at(0) before
// any command is sent.
void seed_account(RelayProcess& relay, const std::vector<TestDevice>& devices) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < devices.size(); ++i)
    list.push_back({{"device", devices[i].device}, {"pubkey", util::hex_lower(devices[i].pubkey)}, {"admin", i == 0}});
  relay.control({{"cmd", "seed"}, {"account", devices.at(0).account}, {"devices", list}});
}

}  // namespace qv::test
