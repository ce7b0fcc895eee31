// Owners and locks on POSIX systems: a file's owner by stat(2), the holder of a loopback
// connection's server end by Linux's /proc/net/tcp and tcp6, and locks by flock(2).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/kvo_platform.hpp"

namespace kvo::platform {
namespace {

// The states of /proc/net/tcp's "st" column that are no connection a process holds.
constexpr unsigned TCP_TIME_WAIT = 0x06;
constexpr unsigned TCP_LISTEN = 0x0A;

// "0100007F:1F90" (IPv4) or 32 hexadecimal digits and a port (IPv6) as the kernel prints them:
// each 32-bit word of the address in the host's byte order. Read back the same way, the words
// give the address's bytes in network order. False for any other text.
bool parseProcEndpoint(const char* text, TcpEndpoint& out) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  const std::size_t digits = static_cast<std::size_t>(colon - text);
  if (digits != 8 && digits != 32) return false;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < digits / 8; ++word) {
    char part[9] = {};
    std::memcpy(part, text + word * 8, 8);
    char* end = nullptr;
    const auto value = static_cast<std::uint32_t>(std::strtoul(part, &end, 16));
    if (end != part + 8) return false;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  if (digits == 8) {
    // IPv4 in its mapped form, as TcpEndpoint holds it.
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xFF;
    std::memcpy(mapped.data() + 12, bytes.data(), 4);
    bytes = mapped;
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(colon + 1, &end, 16);
  if (end == colon + 1 || port > 0xFFFF) return false;
  out.address = bytes;
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

bool sameEndpoint(const TcpEndpoint& a, const TcpEndpoint& b) { return a.port == b.port && a.address == b.address; }

// Reads the table of one file: 0, or the error number of a file that cannot be read; found,
// accepted and uid for the entry of the connection's server end.
struct Search {
  bool found = false;
  bool accepted = false;
  UserId uid = 0;
};
int searchTable(const char* path, const TcpEndpoint& local, const TcpEndpoint& peer, Search& search) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return errno;
  char* line = nullptr;
  std::size_t capacity = 0;
  bool heading = true;
  while (::getline(&line, &capacity, file) >= 0) {
    if (heading) {
      heading = false;
      continue;
    }
    // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
    char slot[32], localText[64], remoteText[64];
    unsigned state = 0, uid = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%31s %63s %63s %x %*s %*s %*s %u %*s %llu", slot, localText, remoteText, &state, &uid,
                    &inode) != 6) {
      continue;
    }
    TcpEndpoint entryLocal, entryRemote;
    if (!parseProcEndpoint(localText, entryLocal) || !parseProcEndpoint(remoteText, entryRemote)) continue;
    if (state == TCP_TIME_WAIT || state == TCP_LISTEN) continue;
    if (!sameEndpoint(entryLocal, peer) || !sameEndpoint(entryRemote, local)) continue;
    search.found = true;
    // The inode of the socket a process accepted; 0 while the connection waits in the queue.
    if (inode != 0) {
      search.accepted = true;
      search.uid = uid;
    }
  }
  std::free(line);
  std::fclose(file);
  return 0;
}

// Each missing level of path's directory is made for the user only; levels that exist stay.
int makeDirectoriesFor(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  const std::string dir = path.substr(0, slash);
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    if (::mkdir(dir.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

class FlockLock final : public FileLock {
 public:
  explicit FlockLock(int fd) : _fd(fd) {}
  // Closing the descriptor releases the lock.
  ~FlockLock() override { ::close(_fd); }
  FlockLock(const FlockLock&) = delete;
  FlockLock& operator=(const FlockLock&) = delete;

 private:
  int _fd;
};

}  // namespace

std::optional<UserId> fileOwner(const std::string& path, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = path + ": " + errorText(errno);
    return std::nullopt;
  }
  return static_cast<UserId>(st.st_uid);
}

PeerOwner tcpPeerOwner(const TcpEndpoint& local, const TcpEndpoint& peer) {
  // An IPv4 connection is in tcp, an IPv6 one in tcp6; an IPv4-mapped one in either, by the
  // family of the sockets at its ends: both are searched.
  Search search;
  const int v4 = searchTable("/proc/net/tcp", local, peer, search);
  const int v6 = searchTable("/proc/net/tcp6", local, peer, search);
  PeerOwner owner;
  if (v4 != 0 && v6 != 0) {
    owner.outcome = PeerOwner::UNSUPPORTED;
    owner.why = "/proc/net/tcp cannot be read (" + errorText(v4) + ")";
  } else if (search.accepted) {
    owner.outcome = PeerOwner::KNOWN;
    owner.uid = search.uid;
  } else if (search.found) {
    owner.outcome = PeerOwner::NOT_ACCEPTED;
  } else {
    owner.outcome = PeerOwner::NOT_FOUND;
    owner.why = "no socket on this host holds the connection's other end";
  }
  return owner;
}

std::unique_ptr<FileLock> lockFile(const std::string& path, std::chrono::milliseconds wait, int& errorNumber) {
  if (const int error = makeDirectoriesFor(path)) {
    errorNumber = error;
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    errorNumber = errno;
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      errorNumber = error == EWOULDBLOCK ? ETIMEDOUT : error;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::make_unique<FlockLock>(fd);
}

}  // namespace kvo::platform
