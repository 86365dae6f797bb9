// What one account change costs on a relay that holds many accounts: quorvel-relay with a state
// file of 0, 5,000 and 20,000 accounts (written as the JSON state of an earlier relay, which it
// carries over into its database at start), a stranger creating accounts one after another through
// the device's own account creation, and meanwhile a logged-in device's Ping round trips. Per size:
// the creation's median time and the Ping's p99, each as a ratio against the same at 0 accounts in
// the same run. The relay's one serving thread must pay the same per change at any size (within
// 2x); the creation's own time is the store's fsync, which does not grow with the state.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "app/account_register.h"
#include "base/util/text.h"
#include "ratio.h"
#include "scratch_dir.h"
#include "sync/transport/relay_conn.h"
#include "util/relay_fixture.h"

namespace {

using namespace qv::sync::transport;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr int kCreations = 40;

// A 26-character id in the ULID alphabet, distinct per (kind, n).
std::string id_of(char kind, uint64_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id = "01HZ";
  id += kind;
  std::string digits(21, '0');
  for (size_t i = digits.size(); i-- > 0 && n > 0; n /= 32) digits[i] = kDigits[n % 32];
  return id + digits;
}

// The JSON state of an earlier relay: `accounts` accounts of one device each, and the pinger's.
void write_state(const std::filesystem::path& path, int accounts, const qv::test::TestDevice& pinger) {
  nlohmann::json all = nlohmann::json::object();
  std::array<uint8_t, 32> key;
  for (int i = 0; i < accounts; ++i) {
    randombytes_buf(key.data(), key.size());
    all[id_of('A', i)] = {{"revision", 1},
                          {"removed", nlohmann::json::array()},
                          {"devices", {{id_of('D', i), {{"pubkey", qv::util::hex_lower(key)}, {"admin", true},
                                                        {"logged_in", true}}}}}};
  }
  all[pinger.account] = {{"revision", 1},
                         {"removed", nlohmann::json::array()},
                         {"devices", {{pinger.device, {{"pubkey", qv::util::hex_lower(pinger.pubkey)},
                                                       {"admin", true}, {"logged_in", true}}}}}};
  std::ofstream(path) << nlohmann::json{{"accounts", all}}.dump();
}

struct Figures {
  double start_s = 0;        // the relay's start, carry-over included
  double create_median_ms = 0;
  double ping_p50_ms = 0, ping_p99_ms = 0;
  size_t pings = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

qv::rt::Awaitable<void> create_accounts(const std::string& url, uint64_t first, std::vector<double>& times,
                                        bool& done) {
  std::array<uint8_t, 32> seed;
  for (int i = 0; i < kCreations; ++i) {
    randombytes_buf(seed.data(), seed.size());
    const auto start = Clock::now();
    co_await qv::app::register_first_device(url, id_of('N', first + i), id_of('M', first + i), seed, {});
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  done = true;
}

qv::rt::Awaitable<void> ping_while(RelayConn& conn, const bool& done, std::vector<double>& times) {
  while (!done) {
    const auto start = Clock::now();
    const ClientMsg ping{ClientMsg::Ping{}};  // named: GCC 12 double-frees a braced temporary in co_await
    co_await send_frame(conn, ping);
    for (;;) {
      ServerMsg msg = co_await recv_server_msg(conn, std::chrono::seconds(10));
      if (std::holds_alternative<ServerMsg::Pong>(msg.kind)) break;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
}

Figures measure(int accounts) {
  qv::bench::ScratchDir dir;
  const auto state = dir.file("relay-state");
  const auto pinger = qv::test::make_device(id_of('P', 0), id_of('Q', 0));
  write_state(state, accounts, pinger);
  Figures f;
  std::optional<qv::test::RelayProcess> relay;
  // One stranger makes every creation: the relay lets its address make that many.
  f.start_s = qv::bench::seconds_of([&] {
    relay.emplace(qv::test::RelayProcess::Options{
        .args = {"--accounts-per-address", std::to_string(kCreations)}, .state_file = state});
  });
  qv::test::AsyncRunner runner;
  auto session = runner.run(session_loop::open_authenticated(relay->url(), pinger.identity()));
  std::vector<double> creations, pings;
  bool done = false;
  runner.run(create_accounts(relay->url(), static_cast<uint64_t>(accounts), creations, done) &&
             ping_while(session.conn, done, pings));
  f.create_median_ms = percentile(creations, 0.5);
  f.ping_p50_ms = percentile(pings, 0.5);
  f.ping_p99_ms = percentile(pings, 0.99);
  f.pings = pings.size();
  return f;
}

void BM_relay_account_change_at_scale(benchmark::State& state) {
  for (auto _ : state) {
    const Figures zero = measure(0);
    state.counters["create_ms_0"] = zero.create_median_ms;
    state.counters["ping_p99_ms_0"] = zero.ping_p99_ms;
    state.counters["ping_p50_ms_0"] = zero.ping_p50_ms;
    for (const int n : {5000, 20000}) {
      const Figures at = measure(n);
      const std::string k = std::to_string(n / 1000) + "k";
      state.counters["create_ms_" + k] = at.create_median_ms;
      state.counters["create_ratio_" + k] = at.create_median_ms / std::max(zero.create_median_ms, 1e-9);
      state.counters["ping_p99_ms_" + k] = at.ping_p99_ms;
      state.counters["ping_p50_ms_" + k] = at.ping_p50_ms;
      state.counters["ping_ratio_" + k] = at.ping_p99_ms / std::max(zero.ping_p99_ms, 1e-9);
      state.counters["start_s_" + k] = at.start_s;
      state.counters["pings_" + k] = static_cast<double>(at.pings);
    }
    state.counters["ratio"] = state.counters["create_ratio_20k"];
  }
}
BENCHMARK(BM_relay_account_change_at_scale)
    ->Name("relay_account_change_at_scale")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
