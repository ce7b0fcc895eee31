// The stop requests as a flag: the system's handler does nothing but store to a lock-free atomic.
#include "common/kvo_aux.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace kvo {
namespace {

using platform::StopRequest;

std::atomic<StopRequest> g_request{StopRequest::NONE};  // the first request that came
static_assert(std::atomic<StopRequest>::is_always_lock_free);

void onStop(StopRequest request) {
  StopRequest none = StopRequest::NONE;
  g_request.compare_exchange_strong(none, request);
}

constexpr auto POLL_STEP = std::chrono::milliseconds(50);

}  // namespace

InterruptScope::InterruptScope() {
  g_request = StopRequest::NONE;
  _capture = platform::captureStopRequests(onStop);
}

InterruptScope::~InterruptScope() = default;

bool InterruptScope::interrupted() { return g_request.load() != StopRequest::NONE; }

platform::StopRequest InterruptScope::request() { return g_request.load(); }

std::string InterruptScope::cause() {
  const StopRequest request = g_request.load();
  if (request == StopRequest::NONE || request == StopRequest::INTERRUPT) return "Interrupted by the user";
  return "Stopped by " + platform::stopSignalName(request);
}

namespace {
int g_interruptibleWaits = 0;  // InterruptibleWaits scopes alive (the caller's thread only)
}  // namespace

InterruptibleWaits::InterruptibleWaits() { ++g_interruptibleWaits; }
InterruptibleWaits::~InterruptibleWaits() { --g_interruptibleWaits; }

bool InterruptScope::waitsEndAtInterrupt() { return g_interruptibleWaits > 0; }

int InterruptScope::exitStatus() {
  const StopRequest request = g_request.load();
  return request != StopRequest::NONE ? platform::stopExitStatus(request) : EXIT_INTERRUPTED;
}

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
