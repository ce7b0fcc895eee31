// Owners and locks on Windows. The owners the tool would compare are POSIX user numbers: Windows
// has security identifiers instead, and no table that names the process holding a connection's
// other end the way /proc/net/tcp does, so it tells neither (a secret that only a certain owner's
// process may receive is then never sent). Locks are LockFileEx on a handle of their own.
#include <windows.h>

#include <cerrno>
#include <thread>

#include "common/kvo_platform.hpp"

namespace kvo::platform {
namespace {

int errnoOfLock(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_LOCK_VIOLATION:
      return ETIMEDOUT;
    default:
      return EIO;
  }
}

// Each missing level of path's directory is made; levels that exist stay.
DWORD makeDirectoriesFor(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos || slash == 0) return ERROR_SUCCESS;
  const std::string dir = path.substr(0, slash);
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/' && dir[at] != '\\') continue;
    const std::string level = dir.substr(0, at);
    if (level.size() == 2 && level[1] == ':') continue;  // a drive
    if (!CreateDirectoryA(level.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
  }
  return ERROR_SUCCESS;
}

class HandleLock final : public FileLock {
 public:
  explicit HandleLock(HANDLE handle) : _handle(handle) {}
  // Closing the handle releases the lock.
  ~HandleLock() override { CloseHandle(_handle); }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

 private:
  HANDLE _handle;
};

}  // namespace

std::optional<UserId> fileOwner(const std::string& path, std::string& why) {
  why = path + ": this system does not number a file's owner";
  return std::nullopt;
}

PeerOwner tcpPeerOwner(const TcpEndpoint&, const TcpEndpoint&) {
  PeerOwner owner;
  owner.outcome = PeerOwner::UNSUPPORTED;
  owner.why = "this system does not say which user's process holds a connection's other end";
  return owner;
}

std::unique_ptr<FileLock> lockFile(const std::string& path, std::chrono::milliseconds wait, int& errorNumber) {
  if (const DWORD error = makeDirectoriesFor(path); error != ERROR_SUCCESS) {
    errorNumber = errnoOfLock(error);
    return nullptr;
  }
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errorNumber = errnoOfLock(GetLastError());
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    OVERLAPPED whole{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) break;
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(handle);
      errorNumber = errnoOfLock(error);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::make_unique<HandleLock>(handle);
}

}  // namespace kvo::platform
