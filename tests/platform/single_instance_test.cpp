// The single instance over real AF_UNIX sockets in a temporary folder.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "util/temp_dir.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Carries launches from the server's callback to the test. The callback pushes under the mutex and
// then notifies.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  // The predicate is checked before waiting, so launches that arrived earlier count. It returns
  // false if fewer than n have come within 5 seconds.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return launches.size() >= n; });
  }
};

TEST(SingleInstanceTest, ASecondLaunchReachesTheFirstWithItsArgumentsAndFolder) {
  test::TempDir dir;
  auto first = claim_instance(dir.path(), {{"quorvel"}, "/"});
  ASSERT_FALSE(first.forwarded());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "quorvel.sock").c_str(), &st), 0);
  // Mode 0600 keeps other ordinary users from connecting to the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Received received;
  first.server->start([&](SecondLaunch launch) {
    std::lock_guard lock(received.mutex);
    received.launches.push_back(std::move(launch));
    received.cv.notify_all();
  });
  SecondLaunch second{{"/usr/bin/quorvel", "quorvel://open?item=01J&space=main", "带 空格"}, "/home/用户"};
  EXPECT_TRUE(claim_instance(dir.path(), second).forwarded());
  EXPECT_TRUE(claim_instance(dir.path(), {{"quorvel"}, "/tmp"}).forwarded());
  ASSERT_TRUE(received.wait_for(2));
  // The first claim has returned before the second is made, and the launches are expected in that
  // order, with spaces and non-ASCII text intact.
  EXPECT_EQ(received.launches[0], second);
  EXPECT_EQ(received.launches[1].cwd, "/tmp");
}

TEST(SingleInstanceTest, LinesThatAreNotALaunchAreRefused) {
  // In turn: empty, no object, no cwd, args not an array, an argument that is no string, and text
  // after the object.
  for (const char* line : {"", "[]", R"({"args":["a"]})", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                           R"({"args":[],"cwd":"/"} x)"}) {
    EXPECT_FALSE(parse_second_launch_line(line)) << line;
  }
  // A launch travels as one line, so the newline inside an argument must be escaped and come back
  // on parsing.
  SecondLaunch launch{{"a", "\"b\"\n"}, "/c"};
  EXPECT_EQ(parse_second_launch_line(second_launch_line(launch)), launch);
}

// A peer that connects and sends garbage is dropped without stopping the server.
TEST(SingleInstanceTest, AGarbledPeerDoesNotStopTheServer) {
  test::TempDir dir;
  auto first = claim_instance(dir.path(), {{"quorvel"}, "/"});
  Received received;
  first.server->start([&](SecondLaunch launch) {
    std::lock_guard lock(received.mutex);
    received.launches.push_back(std::move(launch));
    received.cv.notify_all();
  });
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir.path() / "quorvel.sock").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The newline ends the line, so the server gets a complete line that is not JSON.
  ASSERT_EQ(::send(fd, "not json\n", 9, 0), 9);
  ::close(fd);
  EXPECT_TRUE(claim_instance(dir.path(), {{"quorvel", "x"}, "/"}).forwarded());
  ASSERT_TRUE(received.wait_for(1));
  // The valid launch is the one entry; the garbage never reached the callback.
  EXPECT_EQ(received.launches.size(), 1u);
}

// A killed instance leaves its socket file; its lock went with it, so the next start serves.
TEST(SingleInstanceTest, AStaleSocketOfAKilledInstanceDoesNotBlockTheNextStart) {
  test::TempDir dir;
  pid_t child = ::fork();
  if (child == 0) {
    // SIGKILL runs no destructors, so nothing in the child can tidy up the socket file.
    auto claim = claim_instance(dir.path(), {{"quorvel"}, "/"});
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Without the leftover file the claim below would prove nothing about stale sockets.
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "quorvel.sock"));
  auto next = claim_instance(dir.path(), {{"quorvel"}, "/"}, 500ms);
  EXPECT_FALSE(next.forwarded());
}

// Several launches released at one moment: exactly one serves, every other one is forwarded to it.
TEST(SingleInstanceTest, LaunchesStartedTogetherEndWithOneInstance) {
  test::TempDir dir;
  // No byte is ever written: read returns once every write end is closed. Each child therefore
  // closes the copy it inherited, and the parent closes its own after the last fork, so that none
  // starts before all four exist.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  constexpr int kLaunches = 4;
  std::vector<pid_t> children;
  for (int i = 0; i < kLaunches; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char c;
      [[maybe_unused]] ssize_t n = ::read(gate[0], &c, 1);  // all start when the gate closes
      auto claim = claim_instance(dir.path(), {{"quorvel"}, "/"});
      // Leaves through _exit so that the child does not run on into the parent's test code or its
      // exit handlers.
      if (claim.forwarded()) _exit(20);
      std::atomic<int> heard{0};
      claim.server->start([&](SecondLaunch) { ++heard; });
      // Waits up to 500 times 10 ms, 5 seconds, for the other three. Leaving sooner would free the
      // instance, and a late launch could then claim it as well.
      for (int waited = 0; heard < kLaunches - 1 && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
      _exit(heard == kLaunches - 1 ? 10 : 11);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::map<int, int> codes;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that did not exit normally is counted under -1, so a crash shows in the comparison
    // below.
    ++codes[WIFEXITED(status) ? WEXITSTATUS(status) : -1];
  }
  // One child exits with 10, having served and heard all the others, and three with 20, having
  // been forwarded.
  EXPECT_EQ(codes, (std::map<int, int>{{10, 1}, {20, kLaunches - 1}}));
}

}  // namespace
}  // namespace qv::platform
