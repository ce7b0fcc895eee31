// What a user waits for through the serial bridge, against the same adapter on a local line.
//
// BM_RemoteUpdate/<speed>: the whole `update` of a 128 KiB image, once on the emulator's
// pseudo-terminal and once through kvo_serial_bridge on 127.0.0.1, alternating, three pairs, each
// run against a fresh emulator. Speed 0: the emulator answers at once; otherwise it answers each
// frame after its bytes' time on a line of that speed (--wire-time). Counters, medians of the
// three pairs: local_s, remote_s, cost_us_per_exchange = (remote - local) / chunks (one write
// exchange per 96-byte chunk), ratio = local / remote.
// BM_RemoteUpdateTls/<speed>: the same through a bridge started with --tls (its own pair) and a
// wss:// port name, the certificate pinned at the first update.
//
// BM_RemoteHops: one exchange (a Spinel property get: one write request, its answer frame) taken
// apart hop by hop. The bridge runs inside this process on its own thread, so the marks of the
// tool's side and the bridge's side share one clock; the emulator answers at once. Counters, in
// microseconds, medians over the exchanges: each hop of the path the answer waits on (caller ->
// worker -> socket -> bridge -> device -> bridge -> socket -> worker -> caller), the write
// response's own way back, the whole remote exchange, and the same get on the local line.
//
// Other builds of the programs can be compared: KVO_TOOL_PATH, KVO_EMU_PATH and KVO_BRIDGE_PATH
// name them. Run: build/bench/remote_bench [--benchmark_filter=Hops]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge_server.hpp"
#include "common/kvo_aux.hpp"
#include "open_thread/hdlc.hpp"
#include "open_thread/spinel.hpp"
#include "support/bridge_on_loopback.hpp"
#include "support/process.hpp"

namespace {

using namespace kvo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t IMAGE_SIZE = 128 * 1024;
constexpr std::size_t CHUNK = 96;
constexpr int PAIRS = 3;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string writeImage() {
  Bytes image(IMAGE_SIZE);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  const std::string file = "/tmp/kvo_remote_bench.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return file;
}

// The secret of the bridge run in this process; its clients find it in the environment, set
// before any thread starts.
constexpr const char* BENCH_SECRET = "remote-bench-secret-0123456789";
[[maybe_unused]] const bool g_secretInEnvironment = ::setenv("KVO_BRIDGE_TOKEN", BENCH_SECRET, 1) == 0;

// A file holding BENCH_SECRET for the bridges the benchmark starts (removed at exit).
const std::string& benchTokenFile() {
  static const std::string path = [] {
    std::string name = "/tmp/kvo-bench-token-XXXXXX";
    const int fd = ::mkstemp(name.data());
    const std::string line = std::string(BENCH_SECRET) + "\n";
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    ::close(fd);
    std::atexit([] { std::remove(benchTokenFile().c_str()); });
    return name;
  }();
  return path;
}

// Where a TLS bridge keeps its pair and the tool its pins during the benchmark: the pair is made
// at the first start, the pin recorded at the first update.
const std::string TLS_STATE_DIR = "/tmp/kvo_remote_bench_state";
const std::string TLS_CONFIG_DIR = "/tmp/kvo_remote_bench_config";

// One update against a fresh emulator, locally or through a bridge that serves it (in TLS when
// tls is set); seconds, or a negative value when the update failed.
double timedUpdate(const std::string& file, int speed, bool throughBridge, bool tls = false) {
  std::vector<std::string> emu{"--restart-ms", "0"};
  std::vector<std::string> tool{"update", file};
  if (speed > 0) {
    emu.insert(emu.end(), {"--wire-time", "--baud", std::to_string(speed)});
    tool.insert(tool.end(), {"-b", std::to_string(speed)});
  }
  test::PtyAdapter adapter(emu);
  std::optional<test::BridgeOnLoopback> bridge;
  if (throughBridge) {
    std::vector<std::string> options{"--no-system-ports", "--device", adapter.device(), "--token-file",
                                     benchTokenFile()};
    if (tls) options.insert(options.end(), {"--tls", "--state-dir", TLS_STATE_DIR});
    bridge.emplace(options);
  }
  const std::string remoteName = bridge ? adapter.device() + "@" + (tls ? "wss://" : "") + bridge->host() : "";
  tool.insert(tool.end(), {"-d", bridge ? remoteName : adapter.device()});
  const auto t0 = Clock::now();
  const auto r = test::runTool(tool, std::chrono::minutes(5));
  const double took = seconds(t0, Clock::now());
  return r.status == 0 ? took : -1;
}

void remoteUpdate(benchmark::State& state, bool tls) {
  const int speed = static_cast<int>(state.range(0));
  if (tls) ::setenv("XDG_CONFIG_HOME", TLS_CONFIG_DIR.c_str(), 1);
  const std::string file = writeImage();
  const double chunks = static_cast<double>((IMAGE_SIZE + CHUNK - 1) / CHUNK);
  std::vector<double> locals, remotes, costs, ratios;
  for (auto _ : state) {
    for (int pair = 0; pair < PAIRS; ++pair) {
      const double local = timedUpdate(file, speed, false);
      const double remote = timedUpdate(file, speed, true, tls);
      if (local < 0 || remote < 0) {
        state.SkipWithError(local < 0 ? "local update failed" : "remote update failed");
        break;
      }
      locals.push_back(local);
      remotes.push_back(remote);
      costs.push_back((remote - local) / chunks * 1e6);
      ratios.push_back(local / remote);
    }
    state.SetIterationTime(median(remotes));
  }
  std::remove(file.c_str());
  state.counters["local_s"] = median(locals);
  state.counters["remote_s"] = median(remotes);
  state.counters["cost_us_per_exchange"] = median(costs);
  state.counters["ratio"] = median(ratios);
  if (tls) {
    std::filesystem::remove_all(TLS_STATE_DIR);
    std::filesystem::remove_all(TLS_CONFIG_DIR);
  }
}

void BM_RemoteUpdate(benchmark::State& state) { remoteUpdate(state, false); }
void BM_RemoteUpdateTls(benchmark::State& state) { remoteUpdate(state, true); }
BENCHMARK(BM_RemoteUpdate)->Arg(0)->Arg(115200)->Arg(921600)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_RemoteUpdateTls)->Arg(0)->Arg(115200)->Arg(921600)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- One exchange, hop by hop ------------------------------------------------------------------

std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Hop::Count)> g_marks;

void recordHop(Hop hop) {
  // The last time each point was passed: a reply read in two pieces counts from its last piece.
  g_marks[static_cast<std::size_t>(hop)].store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::int64_t markOf(Hop hop) { return g_marks[static_cast<std::size_t>(hop)].load(std::memory_order_relaxed); }

// The serial bridge on its own thread of this process, serving one device.
class BridgeThread {
 public:
  explicit BridgeThread(const std::string& device) {
    bridge::BridgeOptions options;
    options.port = 0;
    options.systemPorts = false;
    options.devices = {device};
    options.logLevel = LOG_ERROR;
    options.secret = BENCH_SECRET;
    _server = std::make_unique<bridge::BridgeServer>(_ioc, options);
    _server->start();
    _host = "127.0.0.1:" + std::to_string(_server->endpoint().port());
    _thread = std::thread([this] { _ioc.run(); });
  }
  ~BridgeThread() {
    boost::asio::post(_ioc, [this] {
      _server->stop();
      _ioc.stop();
    });
    _thread.join();
  }
  const std::string& host() const { return _host; }

 private:
  boost::asio::io_context _ioc{1};
  std::unique_ptr<bridge::BridgeServer> _server;
  std::string _host;
  std::thread _thread;
};

void BM_RemoteHops(benchmark::State& state) {
  kvoLogConfigure(LOG_ERROR, "%(levelname)-8s %(message)s", std::nullopt);
  test::PtyAdapter adapter;
  std::vector<double> localTimes;
  {
    HdlcLiteProtocolInterface framer;
    SpinelProtocolInterface local(framer);
    if (!local.connect(adapter.device())) {
      state.SkipWithError("local connect failed");
      return;
    }
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = Clock::now();
      if (local.getProp(SpinelProtocolInterface::PROP_PROTOCOL_VERSION, {}, 2).status != STATUS_SUCCESS) break;
      localTimes.push_back(seconds(t0, Clock::now()));
    }
    local.disconnect();
  }
  BridgeThread bridge(adapter.device());
  HdlcLiteProtocolInterface framer;
  SpinelProtocolInterface remote(framer);
  if (!remote.connect(adapter.device() + "@" + bridge.host())) {
    state.SkipWithError("remote connect failed");
    return;
  }
  struct Span {
    const char* name;
    Hop from, to;
  };
  const Span spans[] = {
      {"1_caller_to_worker_us", Hop::RequestQueued, Hop::RequestSent},
      {"2_socket_to_bridge_us", Hop::RequestSent, Hop::BridgeRequest},
      {"3_bridge_to_device_us", Hop::BridgeRequest, Hop::DeviceWritten},
      {"4_device_answers_us", Hop::DeviceWritten, Hop::DeviceInput},
      {"5_bridge_to_socket_us", Hop::DeviceInput, Hop::InputSent},
      {"6_socket_to_worker_us", Hop::InputSent, Hop::WorkerInput},
      {"7_worker_to_caller_us", Hop::WorkerInput, Hop::CallerInput},
      {"r1_response_out_us", Hop::DeviceWritten, Hop::ResponseSent},
      {"r2_response_to_worker_us", Hop::ResponseSent, Hop::WorkerResponse},
      {"r3_response_to_caller_us", Hop::WorkerResponse, Hop::CallerResponse},
      {"total_path_us", Hop::RequestQueued, Hop::CallerInput},
  };
  std::vector<std::vector<double>> spent(std::size(spans));
  std::vector<double> remoteTimes;
  kvoSetHopRecorder(recordHop);
  for (auto _ : state) {
    for (auto& mark : g_marks) mark.store(0, std::memory_order_relaxed);
    const auto t0 = Clock::now();
    if (remote.getProp(SpinelProtocolInterface::PROP_PROTOCOL_VERSION, {}, 2).status != STATUS_SUCCESS) {
      state.SkipWithError("remote get failed");
      break;
    }
    remoteTimes.push_back(seconds(t0, Clock::now()));
    for (std::size_t i = 0; i < std::size(spans); ++i) {
      const auto from = markOf(spans[i].from), to = markOf(spans[i].to);
      if (from && to) spent[i].push_back(std::chrono::duration<double, std::micro>(Clock::duration(to - from)).count());
    }
  }
  kvoSetHopRecorder(nullptr);
  remote.disconnect();
  for (std::size_t i = 0; i < std::size(spans); ++i) state.counters[spans[i].name] = median(spent[i]);
  state.counters["remote_exchange_us"] = median(remoteTimes) * 1e6;
  state.counters["local_exchange_us"] = median(localTimes) * 1e6;
  state.counters["added_us"] = (median(remoteTimes) - median(localTimes)) * 1e6;
}
BENCHMARK(BM_RemoteHops)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
