// The interrupt flag under POSIX signals: the first SIGINT only sets it, the handler resets itself
// so that a second one ends the process, and the scope puts the old handler back. (On Windows the
// console's Ctrl-C events are checked end to end under Wine: scripts/wine-e2e.sh.)
#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

#include "common/kvo_aux.hpp"

namespace kvo {
namespace {

TEST(Interrupt, FirstSigintSetsTheFlagAndTheScopeRestoresTheHandler) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  const StopSource stop = signalStopSource();
  {
    InterruptScope scope;
    EXPECT_FALSE(stop.stopRequested());
    EXPECT_TRUE(sleepUnlessInterrupted(stop, 0.01));
    ::raise(SIGINT);
    EXPECT_TRUE(stop.stopRequested());
    EXPECT_EQ(stop.cause(), "Interrupted by the user");
    EXPECT_EQ(stop.exitStatus(), 130);
    // Once interrupted a pause ends at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sleepUnlessInterrupted(stop, 5.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The handler reset itself: a second SIGINT would end the process.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  InterruptScope fresh;  // a new scope starts without the old interrupt
  EXPECT_FALSE(stop.stopRequested());
}

}  // namespace
}  // namespace kvo
