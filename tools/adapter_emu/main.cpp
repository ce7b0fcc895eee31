// kvo_adapter_emu: an adapter model behind a pseudo-terminal (emulator.hpp).
#include <signal.h>

#include <iostream>

#include "emulator.hpp"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace kvo;
  auto parsed = emu::parseEmuOptions(std::vector<std::string>(argv + 1, argv + argc));
  std::cout << parsed.out;
  std::cerr << parsed.err;
  if (!parsed.options) return parsed.exitCode;
  emu::Emulator emulator(std::move(*parsed.options), g_stop);
  if (const int status = emulator.open(); status != 0) return status;
  // Handlers first: whoever reads the device line may signal at once.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return emulator.run();
}
