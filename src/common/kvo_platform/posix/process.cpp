// The process, its threads and the clock on POSIX systems.
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/kvo_platform.hpp"

namespace kvo::platform {
namespace {
// Static initialisation runs on the thread that starts the process.
const pthread_t g_mainThread = ::pthread_self();
}  // namespace

std::string systemName() {
  utsname names{};
  return ::uname(&names) == 0 ? std::string(names.sysname) : std::string();
}

std::int64_t processId() { return static_cast<std::int64_t>(::getpid()); }

std::int64_t threadId() { return static_cast<std::int64_t>(::pthread_self()); }

bool isMainThread() { return ::pthread_equal(::pthread_self(), g_mainThread) != 0; }

bool localTime(std::time_t when, std::tm& out) { return ::localtime_r(&when, &out) != nullptr; }

std::chrono::milliseconds retryPause() { return std::chrono::milliseconds(10); }

}  // namespace kvo::platform
