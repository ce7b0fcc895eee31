// SIGINT as a flag: the handler does nothing but store to a sig_atomic_t.
#include "common/kvo_aux.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace kvo {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void onInterrupt(int) { g_interrupted = 1; }

constexpr auto POLL_STEP = std::chrono::milliseconds(50);

}  // namespace

InterruptScope::InterruptScope() {
  g_interrupted = 0;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the port's waits already handle EINTR, and a wait that returns early only
  // means the flag is looked at sooner.
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, &_previous);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &_previous, nullptr); }

bool InterruptScope::interrupted() { return g_interrupted != 0; }

bool sleepUnlessInterrupted(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
  while (!InterruptScope::interrupted()) {
    const auto now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(POLL_STEP, deadline - now));
  }
  return false;
}

}  // namespace kvo
