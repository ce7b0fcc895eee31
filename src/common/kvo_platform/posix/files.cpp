// Files on POSIX systems: the log's destinations, written with write(2) in one piece, and files
// opened for reading, secret ones only when their permissions allow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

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

// A descriptor open for reading; closed with the object.
class DescriptorInput final : public InputFile {
 public:
  DescriptorInput(int fd, Kind kind, std::uint64_t size, std::function<bool()> stopRequested)
      : _fd(fd), _kind(kind), _size(size), _stopRequested(std::move(stopRequested)) {}
  ~DescriptorInput() override { ::close(_fd); }
  DescriptorInput(const DescriptorInput&) = delete;
  DescriptorInput& operator=(const DescriptorInput&) = delete;

  Kind kind() const override { return _kind; }
  std::uint64_t size() const override { return _size; }

  Piece read(std::uint8_t* into, std::size_t size) override {
    while (true) {
      const ssize_t n = ::read(_fd, into, size);
      if (n > 0) return {Piece::DATA, static_cast<std::size_t>(n), 0};
      if (n == 0) return {Piece::END, 0, 0};
      if (errno != EINTR) return {Piece::FAILED, 0, errno};
      if (_stopRequested && _stopRequested()) return {Piece::STOPPED, 0, 0};
    }
  }

 private:
  int _fd;
  Kind _kind;
  std::uint64_t _size;
  std::function<bool()> _stopRequested;
};

InputFile::Kind kindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return InputFile::REGULAR;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return InputFile::STREAM;
  return InputFile::OTHER;
}

// Takes fd over: an input file, or (fd closed) the error of its status.
OpenedFile inputOf(int fd, std::function<bool()> stopRequested) {
  struct stat st {};
  OpenedFile opened;
  if (::fstat(fd, &st) != 0) {
    opened.error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    opened.error = EISDIR;
  }
  if (opened.error != 0) {
    ::close(fd);
    return opened;
  }
  const auto size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) : 0;
  opened.file = std::make_unique<DescriptorInput>(fd, kindOf(st), size, stopRequested);
  return opened;
}

// Why a secret file's status forbids its use; empty when it may be used.
std::string secretProblem(const std::string& path, const struct stat& st, SecretAccess access, SecretOwner owner) {
  // The permissions of the file opened, not of whatever the name points to a moment later.
  const bool ownerOnly = access == SecretAccess::OwnerOnly;
  const mode_t forbidden = ownerOnly ? mode_t{S_IRWXG | S_IRWXO} : mode_t{S_IWGRP | S_IXGRP | S_IRWXO};
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (st.st_mode & forbidden) {
    const bool changeable = st.st_mode & (S_IWGRP | S_IWOTH);
    return path + (changeable ? " can be changed by group or others" :
                   ownerOnly  ? " can be used by group or others"
                              : " can be read by others") +
           (ownerOnly ? " (chmod 600 it)" : " (chmod 640 it)");
  }
  const bool ownerChecked = ownerOnly || owner == SecretOwner::SelfOrRoot;
  if (ownerChecked && st.st_uid != ::geteuid() && st.st_uid != 0) return path + " belongs to another user";
  return {};
}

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

OpenedFile openForReading(const std::string& path, std::function<bool()> stopRequested) {
  int fd = -1;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    if (errno != EINTR) return {nullptr, errno, false, {}};
    if (stopRequested && stopRequested()) return {nullptr, 0, true, {}};
  }
  return inputOf(fd, stopRequested);
}

OpenedFile openSecretFile(const std::string& path, SecretAccess access, SecretOwner owner) {
  // Never waits: a FIFO put in the file's place is refused, not waited for.
  const bool own = owner == SecretOwner::SelfOrRoot;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (own ? O_NOFOLLOW : 0));
  // O_NOFOLLOW's refusal of a symbolic link as the last component.
  if (fd < 0 && own && errno == ELOOP) return {nullptr, 0, false, path + " is a symbolic link (name the file itself)"};
  if (fd < 0) return {nullptr, errno, false, {}};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return {nullptr, error, false, {}};
  }
  if (std::string why = secretProblem(path, st, access, owner); !why.empty()) {
    ::close(fd);
    return {nullptr, 0, false, std::move(why)};
  }
  return inputOf(fd, nullptr);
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
