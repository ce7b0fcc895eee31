// kvo_adapter_emu: an adapter model behind a pseudo-terminal (emulator.hpp).
#include <iostream>

#include "common/kvo_platform.hpp"
#include "emulator.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onStop(kvo::platform::StopRequest) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace kvo;
  auto parsed = emu::parseEmuOptions(std::vector<std::string>(argv + 1, argv + argc));
  std::cout << parsed.out;
  std::cerr << parsed.err;
  if (!parsed.options) return parsed.exitCode;
  emu::Emulator emulator(std::move(*parsed.options), g_stop);
  if (const int status = emulator.open(); status != 0) return status;
  // Stop requests first: whoever reads the device line may send one at once. A closed pipe fails
  // a write instead of ending the emulator.
  platform::prepareConsole();
  const auto capture = platform::captureStopRequests(&onStop);
  return emulator.run();
}
