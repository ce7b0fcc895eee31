// The user's interrupt and the stop requests of service managers and terminals as a flag that a
// command flow polls.
#pragma once

#include <memory>
#include <string>

#include "common/kvo_platform.hpp"

namespace kvo {

// The user's interrupt (SIGINT, the console's interrupt key) and the stop requests of service
// managers and terminals (SIGTERM, SIGHUP) as a flag that a command flow polls.

// While the scope lives, the first of these requests only sets the flag; a second one of the same
// kind ends the process as it always does. What was in force before comes back when the scope
// ends, so other flows keep the default behaviour.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // True once one of the signals arrived during the scope.
  static bool interrupted();
  // The first request that arrived, NONE when none did.
  static platform::StopRequest request();
  // How a record names the stop: "Interrupted by the user" for SIGINT, "Stopped by SIGTERM" or
  // "Stopped by SIGHUP" for the others.
  static std::string cause();
  // The shell's status for a process ended by that request: 128 + its signal's number on POSIX
  // (130 for SIGINT).
  static int exitStatus();
  // True while an InterruptibleWaits scope lives: a wait for an answer ends at the signal instead
  // of at its deadline.
  static bool waitsEndAtInterrupt();

 private:
  std::unique_ptr<platform::StopCapture> _capture;
};

// While it lives, waits for an answer give up as soon as the stop signal came (the reconnect wait,
// where nothing is lost by it); elsewhere an answer in flight is waited for, so that a chunk being
// written completes before the flow stops.
class InterruptibleWaits {
 public:
  InterruptibleWaits();
  ~InterruptibleWaits();
  InterruptibleWaits(const InterruptibleWaits&) = delete;
  InterruptibleWaits& operator=(const InterruptibleWaits&) = delete;
};

// Sleeps up to seconds, looking for the interrupt every 50 ms; false when it came.
bool sleepUnlessInterrupted(double seconds);

// The shell's status for a process ended by SIGINT.
inline constexpr int EXIT_INTERRUPTED = 130;

}  // namespace kvo
