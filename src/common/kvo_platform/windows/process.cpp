// The process, its threads and the clock on Windows.
#include <windows.h>

#include <time.h>

#include "common/kvo_platform.hpp"

namespace kvo::platform {
namespace {

// Static initialisation runs on the thread that starts the process, before main.
const DWORD g_mainThread = ::GetCurrentThreadId();

}  // namespace

std::string systemName() { return "Windows"; }

std::int64_t processId() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

std::int64_t threadId() { return static_cast<std::int64_t>(::GetCurrentThreadId()); }

bool isMainThread() { return ::GetCurrentThreadId() == g_mainThread; }

bool localTime(std::time_t when, std::tm& out) { return ::localtime_s(&out, &when) == 0; }

std::chrono::milliseconds retryPause() { return std::chrono::milliseconds(50); }

}  // namespace kvo::platform
