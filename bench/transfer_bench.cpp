// Image transfer efficiency: a 256 KiB image written to an emulator that answers each frame only
// after the bytes' time on a real line (10 bit-times a byte, both ways). Efficiency is that wire
// time summed over the transfer divided by the measured wall time; what is lost is the tool's own
// overhead per chunk. Run: build/bench/transfer_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "open_thread/hdlc.hpp"
#include "open_thread/open_thread.hpp"
#include "support/process.hpp"

namespace {

using namespace kvo;

constexpr std::size_t IMAGE_SIZE = 256 * 1024;
constexpr std::uint32_t WINDOW_MIN = 0x40000, WINDOW_MAX = 0x80000, PAGE = 0x2000;

// Seconds the transfer's frames take on the line at baud.
double wireSeconds(const Bytes& image, std::uint32_t start, int baud) {
  std::size_t bytes = 0;
  const Bytes answer = hdlcEncode(Bytes{0x81, 0x06, 0x00, 0x00});
  for (std::size_t off = 0; off < image.size(); off += 96) {
    Bytes req{0x81, 0x03, 0x82, 0x78};
    const auto addr = writeLe32(static_cast<std::uint32_t>(start + off));
    req.insert(req.end(), addr.begin(), addr.end());
    const std::size_t n = std::min<std::size_t>(96, image.size() - off);
    req.insert(req.end(), image.begin() + static_cast<long>(off), image.begin() + static_cast<long>(off + n));
    bytes += hdlcEncode(req).size() + answer.size();
  }
  return 10.0 * static_cast<double>(bytes) / baud;
}

void BM_TransferEfficiency(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  Bytes image(IMAGE_SIZE);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  const std::string file = "/tmp/kvo_transfer_bench.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));
  test::PtyAdapter adapter({"--wire-time", "--baud", std::to_string(baud)});
  // The console costs what it costs in the tool: every line written and flushed.
  std::FILE* devnull = std::fopen("/dev/null", "w");
  kvoSetConsoleSink([devnull](std::string_view t) {
    std::fwrite(t.data(), 1, t.size(), devnull);
    std::fflush(devnull);
  });
  HdlcLiteProtocolInterface framer;
  OpenThreadClass ot(&framer);
  if (!ot.connect(adapter.device(), baud)) {
    state.SkipWithError("connect failed");
    return;
  }
  double wall = 0, wire = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto start =
        ot.loadFileFunc(file, planInputs(ImageCommand::Update, std::nullopt, ReportedWindow{WINDOW_MIN, WINDOW_MAX, PAGE}));
    const auto t1 = std::chrono::steady_clock::now();
    if (!start) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    wall += std::chrono::duration<double>(t1 - t0).count();
    wire += wireSeconds(image, *start, baud);
  }
  ot.disconnect();
  kvoSetConsoleSink({});
  std::fclose(devnull);
  std::remove(file.c_str());
  state.counters["efficiency"] = wall > 0 ? wire / wall : 0;
  state.counters["wire_s"] = wire;
  state.counters["overhead_us_per_chunk"] = (wall - wire) * 1e6 / ((IMAGE_SIZE + 95) / 96) /
                                            static_cast<double>(state.iterations());
}
BENCHMARK(BM_TransferEfficiency)->Arg(115200)->Arg(921600)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
