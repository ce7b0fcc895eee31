// Files on POSIX systems: the log's destinations, written with write(2) in one piece, and whole
// files read within a limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/kvo_aux/interrupt.hpp"
#include "common/kvo_platform.hpp"

namespace kvo::platform {
namespace {

// One attempt: a partial write is completed, an error drops the rest. Gives 0, or the errno of
// the failed write.
int writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

class Descriptor final : public OutputFile {
 public:
  Descriptor(int fd, bool owned) : _fd(fd), _owned(owned) {}
  ~Descriptor() override {
    if (_owned) ::close(_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int writeAll(std::string_view data) override { return writeAllTo(_fd, data); }

 private:
  int _fd;
  bool _owned;
};

FileRead failed(int error) { return {FileRead::FAILED, {}, errorText(error), std::nullopt}; }

}  // namespace

OutputFile& standardError() {
  // Never destroyed: a thread that logs while the process ends still finds it.
  static Descriptor* stream = new Descriptor(STDERR_FILENO, false);
  return *stream;
}

std::unique_ptr<OutputFile> openForAppend(const std::string& path, int& errorNumber) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    errorNumber = errno;
    return nullptr;
  }
  return std::make_unique<Descriptor>(fd, true);
}

std::string errorText(int errorNumber) { return std::strerror(errorNumber); }

FileRead readWholeFile(const std::string& path, std::uint64_t limit) {
  int fd = -1;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    if (errno != EINTR) return failed(errno);
    if (InterruptScope::interrupted()) return {FileRead::INTERRUPTED, {}, {}, std::nullopt};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    return {FileRead::FAILED, {}, "Not a regular file, pipe or character device", std::nullopt};
  }
  FileRead result;
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    // A sparse file may claim any size: it is judged by the size before a byte is taken.
    if (size > limit) return {FileRead::TOO_LARGE, {}, {}, size};
    result.data.reserve(static_cast<std::size_t>(size));
  }
  Bytes& data = result.data;
  std::uint8_t chunk[65536];
  while (true) {
    // One byte past the limit is enough to know that the file does not fit.
    const std::uint64_t room = limit + 1 - data.size();
    const ssize_t n = ::read(fd, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, room)));
    if (n < 0 && errno == EINTR) {
      if (InterruptScope::interrupted()) return {FileRead::INTERRUPTED, {}, {}, std::nullopt};
      continue;
    }
    if (n < 0) return failed(errno);
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // Growth by doubling would reserve up to twice the limit; it stops at the limit + 1.
    if (data.size() + got > data.capacity()) {
      data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(2 * data.capacity(), data.size() + got), limit + 1)));
    }
    data.insert(data.end(), chunk, chunk + got);
    if (data.size() > limit) return {FileRead::TOO_LARGE, {}, {}, std::nullopt};
  }
  return result;
}

SecretFileRead readSecretFile(const std::string& path, SecretAccess access) {
  SecretFileRead result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    result.missing = errno == ENOENT;
    result.why = path + ": " + errorText(errno);
    return result;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.why = path + ": " + errorText(errno);
    return result;
  }
  // The permissions of the file opened, not of whatever the name points to a moment later.
  const mode_t forbidden =
      access == SecretAccess::OwnerOnly ? mode_t{S_IRWXG | S_IRWXO} : mode_t{S_IWGRP | S_IXGRP | S_IRWXO};
  if (!S_ISREG(st.st_mode)) {
    result.why = path + " is not a regular file";
  } else if (st.st_mode & forbidden) {
    const bool ownerOnly = access == SecretAccess::OwnerOnly;
    const bool changeable = st.st_mode & (S_IWGRP | S_IWOTH);
    result.why = path + (changeable ? " can be changed by group or others" :
                         ownerOnly  ? " can be used by group or others"
                                    : " can be read by others") +
                 (ownerOnly ? " (chmod 600 it)" : " (chmod 640 it)");
  } else if (access == SecretAccess::OwnerOnly && st.st_uid != ::geteuid() && st.st_uid != 0) {
    result.why = path + " belongs to another user";
  } else if (st.st_size > 65536) {
    result.why = path + " is larger than 64 KiB";
  }
  if (!result.why.empty()) return result;
  std::string text;
  char chunk[4096];
  while (text.size() <= 65536) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.why = path + ": " + errorText(errno);
      return result;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  result.text = std::move(text);
  return result;
}

namespace {

// An absolute directory named by an environment variable, or home + fallback.
std::optional<std::string> userDirectory(const char* variable, const char* fallback) {
  const char* named = std::getenv(variable);
  if (named && named[0] == '/') return std::string(named);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return std::string(home) + fallback;
}

}  // namespace

std::optional<std::string> userStateDirectory() { return userDirectory("XDG_STATE_HOME", "/.local/state"); }
std::optional<std::string> userConfigDirectory() { return userDirectory("XDG_CONFIG_HOME", "/.config"); }

std::string privateFileProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errorText(errno);
  if (st.st_uid != ::geteuid()) return "it is not owned by this user";
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its mode is ") + mode + ", not 0600";
  }
  return {};
}

int replacePrivateFile(const std::string& path, std::string_view data) {
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    // Each missing level is made for the user only; levels that exist stay as they are.
    for (std::size_t at = 1; at <= dir.size(); ++at) {
      if (at != dir.size() && dir[at] != '/') continue;
      if (::mkdir(dir.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
  }
  const std::string temporary = path + ".new" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int error = writeAllTo(fd, data);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

}  // namespace kvo::platform
