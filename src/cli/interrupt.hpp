// The user's interrupt (SIGINT, the console's interrupt key) as a flag that a command flow polls.
#pragma once

#include <signal.h>

namespace kvo {

// While the scope lives, the first SIGINT only sets a flag; the handler resets itself as it runs
// (SA_RESETHAND), so a second SIGINT ends the process as it always does. The disposition in force
// before comes back when the scope ends, so other flows keep the default behaviour.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // True once SIGINT arrived during the scope.
  static bool interrupted();

 private:
  struct sigaction _previous {};
};

// Sleeps up to seconds, looking for the interrupt every 50 ms; false when it came.
bool sleepUnlessInterrupted(double seconds);

}  // namespace kvo
