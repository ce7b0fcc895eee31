// Wall time of `info` against the emulator (process start included) and the round trip of one
// property get through a pseudo-terminal. Run: build/bench/info_bench
#include <benchmark/benchmark.h>

#include <chrono>

#include "open_thread/open_thread.hpp"
#include "open_thread/spinel.hpp"
#include "support/process.hpp"

namespace {

using namespace kvo;

void BM_InfoCommand(benchmark::State& state) {
  test::PtyAdapter adapter;
  for (auto _ : state) {
    const auto r = test::runTool({"info", "-d", adapter.device()});
    if (r.status != 0) state.SkipWithError("info failed");
  }
}
BENCHMARK(BM_InfoCommand)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->UseRealTime();

void BM_PropertyGetRoundTrip(benchmark::State& state) {
  test::PtyAdapter adapter;
  HdlcLiteProtocolInterface framer;
  SpinelProtocolInterface spinel(framer);
  if (!spinel.connect(adapter.device())) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    const auto r = spinel.getProp(SpinelProtocolInterface::PROP_PROTOCOL_VERSION, {}, 2);
    if (r.status != STATUS_SUCCESS) state.SkipWithError("get failed");
  }
  spinel.disconnect();
}
BENCHMARK(BM_PropertyGetRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
