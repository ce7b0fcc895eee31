// The console and the stop signals on POSIX systems: SIGINT, SIGTERM and SIGHUP, whose handler
// does nothing but pass the request on; SIGPIPE ignored so that a closed pipe fails a write.
#include <pthread.h>
#include <signal.h>

#include <iterator>

#include "common/kvo_platform.hpp"

namespace kvo::platform {
namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void (*volatile g_onStop)(StopRequest) = nullptr;

StopRequest requestOf(int sig) {
  switch (sig) {
    case SIGINT:
      return StopRequest::INTERRUPT;
    case SIGTERM:
      return StopRequest::TERMINATE;
    case SIGHUP:
      return StopRequest::HANGUP;
    default:
      return StopRequest::NONE;
  }
}

int signalOf(StopRequest request) {
  switch (request) {
    case StopRequest::TERMINATE:
      return SIGTERM;
    case StopRequest::HANGUP:
      return SIGHUP;
    default:
      return SIGINT;
  }
}

extern "C" void onStopSignal(int sig) {
  if (auto* onStop = g_onStop) onStop(requestOf(sig));
}

class SignalCapture final : public StopCapture {
 public:
  explicit SignalCapture(void (*onStop)(StopRequest)) {
    g_onStop = onStop;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait of the local line that a signal breaks returns at once, so the request
    // is looked at without waiting for the wait's deadline. SA_RESETHAND: the handler resets itself
    // as it runs, so a second signal of the same kind ends the process as it always does.
    sa.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) ::sigaction(STOP_SIGNALS[i], &sa, &_previous[i]);
  }
  ~SignalCapture() override {
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) ::sigaction(STOP_SIGNALS[i], &_previous[i], nullptr);
  }
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

 private:
  struct sigaction _previous[std::size(STOP_SIGNALS)] {};
};

}  // namespace

void prepareConsole() { ::signal(SIGPIPE, SIG_IGN); }

std::unique_ptr<StopCapture> captureStopRequests(void (*onStop)(StopRequest)) {
  return std::make_unique<SignalCapture>(onStop);
}

int stopExitStatus(StopRequest request) { return 128 + signalOf(request); }

void startWithoutStopRequests(const std::function<void()>& start) {
  // A new thread inherits the mask of the thread that starts it.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&blocked, sig);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    start();
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace kvo::platform
