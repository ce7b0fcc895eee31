// The stop requests of a run: the user's interrupt and the stop requests of service managers and
// terminals, as a stop source that the run hands to every wait that should end at them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/kvo_platform.hpp"

namespace kvo {

// A stop request as a wait sees it: a view on one flag that is set once, by the stop signals'
// handler (signalStopSource) or by whoever owns a StopFlag (a test, a program that stops itself).
// Copied freely; it must not outlive its flag. A default-made source never stops.
class StopSource {
 public:
  using Flag = std::atomic<platform::StopRequest>;

  StopSource() = default;
  explicit StopSource(const Flag& flag) : _flag(&flag) {}

  // True once the request came.
  bool stopRequested() const { return request() != platform::StopRequest::NONE; }
  // The first request that came, NONE when none did.
  platform::StopRequest request() const {
    return _flag != nullptr ? _flag->load() : platform::StopRequest::NONE;
  }
  // How a record names the stop: "Interrupted by the user" for SIGINT (or none yet), "Stopped by
  // SIGTERM" or "Stopped by SIGHUP" for the others.
  std::string cause() const;
  // The shell's status for a process ended by the request: 128 + its signal's number on POSIX
  // (130 for SIGINT, and when none came).
  int exitStatus() const;
  // stopRequested as a function, for the waits that take one (the platform's reads).
  std::function<bool()> asRule() const;

 private:
  const Flag* _flag = nullptr;
};

// A stop flag of its owner's: the first request() sticks until clear().
class StopFlag {
 public:
  void clear() { _request = platform::StopRequest::NONE; }
  void request(platform::StopRequest request = platform::StopRequest::INTERRUPT) {
    platform::StopRequest none = platform::StopRequest::NONE;
    _request.compare_exchange_strong(none, request);
  }
  StopSource source() const { return StopSource(_request); }

 private:
  StopSource::Flag _request{platform::StopRequest::NONE};
};

// The flag of the process's stop signals, which their handler sets while an InterruptScope lives.
// main hands it to the run; nothing below reads it.
StopSource signalStopSource();

// While the scope lives, the first of the stop signals (SIGINT, the console's interrupt key,
// SIGTERM, SIGHUP) only sets the flag behind signalStopSource; a second one of the same kind ends
// the process as it always does. The flag is cleared when the scope begins; what was in force
// before comes back when the scope ends, so other flows keep the default behaviour.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  std::unique_ptr<platform::StopCapture> _capture;
};

// Sleeps up to seconds, looking at stop every 50 ms; false when the stop came.
bool sleepUnlessInterrupted(const StopSource& stop, double seconds);

// The shell's status for a process ended by SIGINT.
inline constexpr int EXIT_INTERRUPTED = 130;

}  // namespace kvo
