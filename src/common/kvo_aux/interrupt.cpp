// SIGINT, SIGTERM and SIGHUP as a flag: the handler does nothing but store to a sig_atomic_t.
#include "common/kvo_aux.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <string>
#include <thread>

namespace kvo {
namespace {

volatile std::sig_atomic_t g_signal = 0;  // the first signal that came

extern "C" void onInterrupt(int sig) {
  if (g_signal == 0) g_signal = sig;
}

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

constexpr auto POLL_STEP = std::chrono::milliseconds(50);

}  // namespace

InterruptScope::InterruptScope() {
  g_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a wait of the local line that a signal breaks returns at once, so the flag is
  // looked at without waiting for the wait's deadline.
  sa.sa_flags = SA_RESETHAND;
  for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &sa, &_previous[i]);
}

InterruptScope::~InterruptScope() {
  for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &_previous[i], nullptr);
}

bool InterruptScope::interrupted() { return g_signal != 0; }

int InterruptScope::signal() { return g_signal; }

std::string InterruptScope::cause() {
  switch (g_signal) {
    case SIGTERM:
      return "Stopped by SIGTERM";
    case SIGHUP:
      return "Stopped by SIGHUP";
    default:
      return "Interrupted by the user";
  }
}

namespace {
int g_interruptibleWaits = 0;  // InterruptibleWaits scopes alive (the caller's thread only)
}  // namespace

InterruptibleWaits::InterruptibleWaits() { ++g_interruptibleWaits; }
InterruptibleWaits::~InterruptibleWaits() { --g_interruptibleWaits; }

bool InterruptScope::waitsEndAtInterrupt() { return g_interruptibleWaits > 0; }

int InterruptScope::exitStatus() { return g_signal != 0 ? 128 + g_signal : EXIT_INTERRUPTED; }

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
