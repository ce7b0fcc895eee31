// How long a client with the secret waits at the serial bridge's door while idle connections
// crowd it.
//
// BM_DoorUnderCrowd/<tls>/<crowd>: a bridge (tls 1: --tls with the pair it makes) serving the
// emulator, and idle connections at its door, each made again as soon as the bridge ends it
// (tests/support/idle_crowd.hpp): crowd 0, 50 of them from the client's own 127.0.0.1; crowd 1,
// 128 from 1,000 addresses (127.0.1.0 on). Then ATTEMPTS attempts of each client, one after the
// other: the opening handshake alone, as the tests' client makes it (handshake_), and the tool's
// `info` through the bridge, process start included (info_). Counters per client: ok (of
// ATTEMPTS), within_3s, median_s and max_s (of those that got in).
//
// Another build of the bridge can be compared: KVO_BRIDGE_PATH names it.
// Run: build/bench/door_bench [--benchmark_filter=DoorUnderCrowd/1]
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge_on_loopback.hpp"
#include "support/idle_crowd.hpp"
#include "support/process.hpp"
#include "support/ws_test_client.hpp"

namespace {

using namespace kvo;
using Clock = std::chrono::steady_clock;

constexpr int ATTEMPTS = 20;
constexpr double PATIENCE_S = 3;
const std::string SECRET = "door-bench-secret-0123456789";
const std::string STATE_DIR = "/tmp/kvo_door_bench_state";  // the bridge's pair and secret
const std::string CONFIG_DIR = "/tmp/kvo_door_bench_config";  // the tool's pins

// The tool finds the secret in the environment, set before any thread starts.
[[maybe_unused]] const bool g_secretInEnvironment = ::setenv("KVO_BRIDGE_TOKEN", SECRET.c_str(), 1) == 0;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The attempts of one client: seconds each took to get in, nothing for those that did not.
void report(benchmark::State& state, const std::string& client, const std::vector<std::optional<double>>& attempts) {
  std::vector<double> in;
  for (const auto& took : attempts) {
    if (took) in.push_back(*took);
  }
  state.counters[client + "ok"] = static_cast<double>(in.size());
  state.counters[client + "within_3s"] =
      static_cast<double>(std::count_if(in.begin(), in.end(), [](double s) { return s <= PATIENCE_S; }));
  state.counters[client + "median_s"] = median(in);
  state.counters[client + "max_s"] = in.empty() ? 0 : *std::max_element(in.begin(), in.end());
}

void BM_DoorUnderCrowd(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const bool manyPeers = state.range(1) != 0;
  std::filesystem::create_directories(STATE_DIR);
  std::filesystem::create_directories(CONFIG_DIR);
  ::chmod(STATE_DIR.c_str(), 0700);
  const std::string token = STATE_DIR + "/bench-token";
  std::ofstream(token) << SECRET << "\n";
  ::chmod(token.c_str(), 0600);
  ::setenv("XDG_CONFIG_HOME", CONFIG_DIR.c_str(), 1);

  test::PtyAdapter adapter;
  std::vector<std::string> options{"--no-system-ports", "--device", adapter.device(), "--token-file", token,
                                   "--log-level", "ERROR"};
  if (tls) options.insert(options.end(), {"--tls", "--state-dir", STATE_DIR});
  test::BridgeOnLoopback bridge(options);
  const std::string name = adapter.device() + "@" + (tls ? "wss://" : "") + bridge.host();
  // The tool pins the bridge's certificate at its first use, before the crowd comes.
  if (tls && test::runTool({"info", "-d", name}).status != 0) state.SkipWithError("the first info failed");

  std::vector<std::optional<double>> handshakes, infos;
  for (auto _ : state) {
    const auto began = Clock::now();
    test::IdleCrowd crowd(bridge.host(), manyPeers ? 128 : 50,
                          manyPeers ? test::loopbackSources(1000) : std::vector<std::string>{"127.0.0.1"});
    const auto timed = [](const auto& attempt) -> std::optional<double> {
      const auto t0 = Clock::now();
      if (!attempt()) return std::nullopt;
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (int i = 0; i < ATTEMPTS; ++i) {
      handshakes.push_back(timed([&] {
        const auto deadline = std::chrono::seconds(20);
        return (tls ? test::tlsHandshake(bridge.host(), deadline, "/" + SECRET)
                    : test::WsTestClient(bridge.host(), deadline).handshake("/" + SECRET, std::nullopt, deadline)) ==
               101;
      }));
    }
    for (int i = 0; i < ATTEMPTS; ++i) {
      infos.push_back(timed([&] { return test::runTool({"info", "-d", name}, std::chrono::seconds(60)).status == 0; }));
    }
    state.counters["crowd_connections"] = static_cast<double>(crowd.connections());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
  report(state, "handshake_", handshakes);
  report(state, "info_", infos);
  std::filesystem::remove_all(STATE_DIR);
  std::filesystem::remove_all(CONFIG_DIR);
}

BENCHMARK(BM_DoorUnderCrowd)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"tls", "crowd"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
