#include "util/netns_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

// The sanitizers' runtime calls this back before it ends the process on a report; absent without one.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace qv::test {

namespace {

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Reads both pipes to their end without letting either fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::fprintf(stderr, "execvp %s: %s", args[0], std::strerror(errno));
  _exit(127);
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// What a dying test process must still undo: the namespaces it added and the processes it started
// in them. A lab's destructor undoes its own; a process that ends without it (a crash, an abort, a
// sanitizer's report, exit() in the middle of a test) undoes the rest in an exit handler, a
// fatal-signal handler or the sanitizers' death callback. Those may run at any point, so the
// records are fixed slots that are filled before they are marked used and read without a lock, and
// the undoing uses only calls a signal handler may make: kill, umount2 and unlink (what
// `ip netns del` does). Each slot holds its owner's pid, so that a forked child that dies undoes
// nothing of its parent's.
constexpr size_t kSlots = 64;
struct Slot {
  std::atomic<pid_t> owner{0};  // 0: free
  pid_t process = 0;            // a process to end, or 0
  char mount[128] = {};         // a namespace's mount point, or empty
};
std::array<Slot, kSlots> g_slots;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT, SIGHUP, SIGQUIT};
struct sigaction g_previous[NSIG];

void undo_all_now() {
  const pid_t self = getpid();
  for (Slot& slot : g_slots)
    if (slot.owner.load() == self && slot.process > 0) kill(slot.process, SIGKILL);
  for (Slot& slot : g_slots) {
    if (slot.owner.load() != self || slot.mount[0] == '\0') continue;
    umount2(slot.mount, MNT_DETACH);
    unlink(slot.mount);
    slot.owner.store(0);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  undo_all_now();
  sigaction(sig, &g_previous[sig], nullptr);
  // A fault comes back when the instruction runs again, now to the handler before ours (a
  // sanitizer's report); a signal that was sent is sent again.
  if (info->si_code <= 0 || (sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE && sig != SIGILL)) raise(sig);
}

void install_undo_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(undo_all_now);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(undo_all_now);
    struct sigaction action = {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &action, &g_previous[sig]);
  });
}

// Records a namespace (by name) or a process for undoing (nothing when every slot is taken).
void record_for_undo(const std::string& name, pid_t process) {
  install_undo_handlers();
  const std::string mount = name.empty() ? "" : "/run/netns/" + name;
  for (Slot& slot : g_slots) {
    pid_t free_slot = 0;
    if (!slot.owner.compare_exchange_strong(free_slot, -1)) continue;  // -1: being filled, read by no one
    slot.process = process;
    std::snprintf(slot.mount, sizeof slot.mount, "%s", mount.c_str());
    slot.owner.store(getpid());
    return;
  }
}

void forget(const std::string& name, pid_t process) {
  const pid_t self = getpid();
  const std::string mount = name.empty() ? "" : "/run/netns/" + name;
  for (Slot& slot : g_slots) {
    if (slot.owner.load() != self || slot.process != process || mount != slot.mount) continue;
    slot.owner.store(0);
    return;
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, "", std::strerror(errno)};
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return {-1, "", std::strerror(errno)};
  }
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    exec_child(argv);
  }
  close(out[1]);
  close(err[1]);
  CommandResult result;
  drain(out[0], err[0], result.out, result.err);
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

NetnsProcess::NetnsProcess(pid_t pid, int to_child, int from_child)
    : pid_(pid), to_child_(to_child), from_child_(from_child) {}

NetnsProcess::~NetnsProcess() {
  close_stdin();
  if (from_child_ >= 0) close(from_child_);
}

std::optional<std::string> NetnsProcess::read_line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
    pollfd fd{from_child_, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

bool NetnsProcess::write_line(const std::string& line) {
  if (to_child_ < 0) return false;
  std::string text = line + "\n";
  return write(to_child_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

nlohmann::json NetnsProcess::ask(const nlohmann::json& command, std::chrono::milliseconds within) {
  if (!write_line(command.dump())) return nullptr;
  std::optional<std::string> line = read_line(within);
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

std::string NetnsProcess::state() const {
  siginfo_t info{};
  if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::string("unknown: ") + std::strerror(errno);
  if (info.si_pid == pid_) {
    if (info.si_code == CLD_EXITED) return "ended with code " + std::to_string(info.si_status);
    return "ended by signal " + std::to_string(info.si_status) + " (" + strsignal(info.si_status) + ")";
  }
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end_of_name = text.rfind(") ");  // the name in parentheses may hold anything
  if (end_of_name == std::string::npos || end_of_name + 2 >= text.size()) return "unknown";
  switch (text[end_of_name + 2]) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "waiting on the disk";
    case 'T': return "stopped";
    case 't': return "stopped by a tracer";
    case 'Z': return "a zombie";
    default: return std::string("in state ") + text[end_of_name + 2];
  }
}

void NetnsProcess::close_stdin() {
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
}

std::variant<std::unique_ptr<NetnsLab>, NetnsRefusal> NetnsLab::make(int devices) {
  if (devices < 1 || devices > 3) return NetnsRefusal{"make", "1 to 3 devices"};
  signal(SIGPIPE, SIG_IGN);  // a child that ended must not end the test through a write
  remove_stale();
  std::unique_ptr<NetnsLab> lab(new NetnsLab("qv" + std::to_string(getpid())));
  if (std::optional<NetnsRefusal> refusal = lab->build(devices)) return *refusal;  // the destructor tears down
  return lab;
}

std::optional<NetnsRefusal> NetnsLab::ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = run_command(argv);
  if (r.status == 0) return std::nullopt;
  return NetnsRefusal{joined(argv), trimmed(r.err)};
}

std::optional<NetnsRefusal> NetnsLab::build(int devices) {
  const std::string hub = ns('h');
  auto add_ns = [&](const std::string& name) -> std::optional<NetnsRefusal> {
    if (auto refusal = ip({"netns", "add", name})) {
      // A refused add may still leave its mount point behind (a chroot without a shared /run).
      run_command({"ip", "netns", "del", name});
      return refusal;
    }
    made_.push_back(name);
    record_for_undo(name, 0);
    return ip({"-n", name, "link", "set", "lo", "up"});
  };
  if (auto r = add_ns(hub)) return r;
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"-n", hub, "link", "add", "br0", "type", "bridge"},
           {"-n", hub, "addr", "add", std::string(kHubAddr) + "/24", "dev", "br0"},
           {"-n", hub, "link", "set", "br0", "up"}})
    if (auto r = ip(step)) return r;
  for (int i = 0; i < devices; ++i) {
    const char d = kDevices[i];
    const std::string dev = ns(d);
    const std::string hub_end = std::string("v") + d;
    if (auto r = add_ns(dev)) return r;
    // Both ends are made in the hub and one is moved: the host's namespace never holds either.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"-n", hub, "link", "add", hub_end, "type", "veth", "peer", "name", "eth0", "netns", dev},
             {"-n", hub, "link", "set", hub_end, "master", "br0", "up"},
             {"-n", dev, "addr", "add", device_addr(d) + "/24", "dev", "eth0"},
             {"-n", dev, "link", "set", "eth0", "up"}})
      if (auto r = ip(step)) return r;
  }
  return std::nullopt;
}

NetnsLab::~NetnsLab() {
  std::vector<pid_t> pids = pids_;
  for (pid_t pid : pids) stop(pid);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    run_command({"ip", "netns", "del", *it});
    forget(*it, 0);
  }
}

std::vector<std::string> NetnsLab::namespaces() const { return made_; }

std::string NetnsLab::device_addr(char device) { return "10.231.0." + std::to_string(device - 'a' + 1); }

std::shared_ptr<NetnsProcess> NetnsLab::spawn(char which, const std::vector<std::string>& argv,
                                              const std::filesystem::path& stderr_file) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return nullptr;
  }
  std::vector<std::string> full = {"ip", "netns", "exec", ns(which)};
  full.insert(full.end(), argv.begin(), argv.end());
  const int err = stderr_file.empty() ? -1 : open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
    exec_child(full);  // ip netns exec execs the program itself: the pid stays the program's
  }
  if (err >= 0) close(err);
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return nullptr;
  }
  pids_.push_back(pid);
  record_for_undo("", pid);
  return std::make_shared<NetnsProcess>(pid, in[1], out[0]);
}

CommandResult NetnsLab::exec(char which, const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", ns(which)};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full);
}

void NetnsLab::set_link(char device, bool up) {
  run_command({"ip", "-n", ns('h'), "link", "set", std::string("v") + device, up ? "up" : "down"});
}

int NetnsLab::stop(pid_t pid, std::chrono::milliseconds grace) {
  std::erase(pids_, pid);
  if (pid <= 0) return -1;
  forget("", pid);
  kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NetnsLab::run_in(char which, const std::function<void()>& fn) const {
  const int fd = open(("/var/run/netns/" + ns(which)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool joined = false;
  std::exception_ptr error;
  // The network namespace is a thread's own: only this thread moves, the test stays where it is.
  std::thread([&] {
    joined = setns(fd, CLONE_NEWNET) == 0;
    if (!joined) return;
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }).join();
  close(fd);
  if (error) std::rethrow_exception(error);
  return joined;
}

ScopedNamespace::ScopedNamespace(std::string name) : name_(std::move(name)) {
  made_ = run_command({"ip", "netns", "add", name_}).status == 0;
  if (made_) record_for_undo(name_, 0);
}

ScopedNamespace::~ScopedNamespace() {
  if (!made_) return;
  run_command({"ip", "netns", "del", name_});
  forget(name_, 0);
}

void NetnsLab::remove_stale() {
  CommandResult list = run_command({"ip", "netns", "list"});
  if (list.status != 0) return;
  static const std::regex name(R"(^qv([0-9]+)[habc]$)");
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::string first = line.substr(0, line.find(' '));
    std::smatch m;
    if (!std::regex_match(first, m, name)) continue;
    pid_t owner = static_cast<pid_t>(std::stol(m[1]));
    if (owner == getpid() || alive(owner)) continue;
    run_command({"ip", "netns", "del", first});
  }
}

}  // namespace qv::test
