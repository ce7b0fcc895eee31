// The console and the stop requests on Windows: the console's control events (Ctrl-C, Ctrl-Break,
// the window closed, a log-off, a shut-down), which the system delivers on a thread of its own.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

#include "common/kvo_platform.hpp"

namespace kvo::platform {
namespace {

std::atomic<void (*)(StopRequest)> g_onStop{nullptr};
// Whether a request of each kind came while the capture lives (indexed by StopRequest).
std::atomic<bool> g_seen[4];

StopRequest requestOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return StopRequest::INTERRUPT;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return StopRequest::TERMINATE;
    default:
      return StopRequest::NONE;
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  const StopRequest request = requestOf(event);
  if (request == StopRequest::NONE) return FALSE;
  // The second request of a kind gets the system's default handling: the process ends.
  if (g_seen[static_cast<int>(request)].exchange(true)) return FALSE;
  if (auto* onStop = g_onStop.load()) onStop(request);
  if (request == StopRequest::TERMINATE) {
    // After these events the system ends the process as soon as the handler returns (or after
    // its grace of some seconds). Holding this thread gives the flow that grace to stop cleanly
    // and end the process itself, with its own status.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

class ConsoleEventCapture final : public StopCapture {
 public:
  explicit ConsoleEventCapture(void (*onStop)(StopRequest)) {
    for (auto& seen : g_seen) seen = false;
    g_onStop = onStop;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  }
  ~ConsoleEventCapture() override {
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    g_onStop = nullptr;
  }
  ConsoleEventCapture(const ConsoleEventCapture&) = delete;
  ConsoleEventCapture& operator=(const ConsoleEventCapture&) = delete;
};

}  // namespace

void prepareConsole() {
  // Text mode would write "\r\n" for every "\n": the output is the same bytes as on any system.
  // A closed pipe already makes a write fail here; there is no signal to set aside.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::unique_ptr<StopCapture> captureStopRequests(void (*onStop)(StopRequest)) {
  return std::make_unique<ConsoleEventCapture>(onStop);
}

// The statuses a POSIX shell gives for SIGINT, SIGTERM and SIGHUP, so that scripts read the same
// status on every system.
int stopExitStatus(StopRequest request) {
  switch (request) {
    case StopRequest::TERMINATE:
      return 128 + 15;
    case StopRequest::HANGUP:
      return 128 + 1;
    default:
      return 128 + 2;
  }
}

// Console events come on a thread the system starts for them, never on the program's own threads.
void startWithoutStopRequests(const std::function<void()>& start) { start(); }

}  // namespace kvo::platform
