// The remote port's cost against the local line. BM_RemoteUpdate runs the same 256 KiB `update`
// against an emulator that answers after the bytes' time on a 115200 bit/s line, once on the
// pseudo-terminal and once through the serial bridge on loopback; efficiency is local time over
// remote time. BM_RemoteRoundTrip measures one Write and its answer frame (a Spinel property get)
// both ways against an emulator without wire time, interleaved; the counters are medians.
// Run: build/bench/remote_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "open_thread/hdlc.hpp"
#include "open_thread/spinel.hpp"
#include "support/bridge_on_loopback.hpp"
#include "support/process.hpp"

namespace {

using namespace kvo;
using Clock = std::chrono::steady_clock;

constexpr std::size_t IMAGE_SIZE = 256 * 1024;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The emulator's pseudo-terminal, served by a bridge that serves it alone.
struct World {
  explicit World(std::vector<std::string> emu)
      : adapter(std::move(emu)), bridge({"--no-system-ports", "--device", adapter.device()}) {}
  test::PtyAdapter adapter;
  test::BridgeOnLoopback bridge;
};

void BM_RemoteUpdate(benchmark::State& state) {
  Bytes image(IMAGE_SIZE);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  const std::string file = "/tmp/kvo_remote_bench.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  double local = 0, remote = 0;
  for (auto _ : state) {
    for (bool throughBridge : {false, true}) {
      // A fresh adapter each time: an upgrade raises its version.
      World world({"--wire-time", "--restart-ms", "0"});
      const std::string name = throughBridge ? world.bridge.portName(world.adapter.device()) : world.adapter.device();
      const auto t0 = Clock::now();
      const auto r = test::runTool({"update", file, "-d", name}, std::chrono::minutes(5));
      const double took = seconds(t0, Clock::now());
      if (r.status != 0) state.SkipWithError(throughBridge ? "remote update failed" : "local update failed");
      (throughBridge ? remote : local) += took;
    }
  }
  std::remove(file.c_str());
  const auto n = static_cast<double>(state.iterations());
  state.counters["local_s"] = local / n;
  state.counters["remote_s"] = remote / n;
  state.counters["efficiency"] = remote > 0 ? local / remote : 0;
}
BENCHMARK(BM_RemoteUpdate)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_RemoteRoundTrip(benchmark::State& state) {
  World world({});
  HdlcLiteProtocolInterface localFramer, remoteFramer;
  SpinelProtocolInterface local(localFramer), remote(remoteFramer);
  if (!local.connect(world.adapter.device())) {
    state.SkipWithError("local connect failed");
    return;
  }
  std::vector<double> localTimes, remoteTimes;
  // One client at a time on the device: the local one closes while the remote one works.
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (local.getProp(SpinelProtocolInterface::PROP_PROTOCOL_VERSION, {}, 2).status != STATUS_SUCCESS) {
      state.SkipWithError("local get failed");
      break;
    }
    localTimes.push_back(seconds(t0, Clock::now()));
  }
  local.disconnect();
  if (!remote.connect(world.bridge.portName(world.adapter.device()))) {
    state.SkipWithError("remote connect failed");
    return;
  }
  for (std::size_t i = 0; i < localTimes.size(); ++i) {
    const auto t0 = Clock::now();
    if (remote.getProp(SpinelProtocolInterface::PROP_PROTOCOL_VERSION, {}, 2).status != STATUS_SUCCESS) {
      state.SkipWithError("remote get failed");
      break;
    }
    remoteTimes.push_back(seconds(t0, Clock::now()));
  }
  remote.disconnect();
  state.counters["local_us"] = median(localTimes) * 1e6;
  state.counters["remote_us"] = median(remoteTimes) * 1e6;
  state.counters["added_us"] = (median(remoteTimes) - median(localTimes)) * 1e6;
}
BENCHMARK(BM_RemoteRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
