// The stop requests as a flag: the system's handler does nothing but store to a lock-free atomic.
#include "common/kvo_aux.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace kvo {
namespace {

using platform::StopRequest;

// The one flag a signal handler may touch: the system calls the handler with no object to hand.
StopFlag g_signals;
static_assert(StopSource::Flag::is_always_lock_free);

void onStop(StopRequest request) { g_signals.request(request); }

constexpr auto POLL_STEP = std::chrono::milliseconds(50);

}  // namespace

std::string StopSource::cause() const {
  const StopRequest stop = request();
  if (stop == StopRequest::NONE || stop == StopRequest::INTERRUPT) return "Interrupted by the user";
  return "Stopped by " + platform::stopSignalName(stop);
}

int StopSource::exitStatus() const {
  const StopRequest stop = request();
  return stop != StopRequest::NONE ? platform::stopExitStatus(stop) : EXIT_INTERRUPTED;
}

std::function<bool()> StopSource::asRule() const {
  return [flag = _flag] { return flag != nullptr && flag->load() != StopRequest::NONE; };
}

StopSource signalStopSource() { return g_signals.source(); }

InterruptScope::InterruptScope() {
  // A request from an earlier scope is over: this one starts without it.
  g_signals.clear();
  _capture = platform::captureStopRequests(onStop);
}

InterruptScope::~InterruptScope() = default;

bool sleepUnlessInterrupted(const StopSource& stop, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
  while (!stop.stopRequested()) {
    const auto now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(POLL_STEP, deadline - now));
  }
  return false;
}

}  // namespace kvo
