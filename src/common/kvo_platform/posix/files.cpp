// Files on POSIX systems: the log's destinations, written with write(2) in one piece, files
// opened for reading, trusted ones only when their owners and permissions allow, and private files
// written whole or not at all.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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

// Wraps POSIX descriptors as output and input files, and settles from a file's status whether it
// may be used. A trusted open runs in a fixed order: open without waiting, fstat the descriptor,
// judge that status, and then pass the same descriptor to inputOf, so the file judged is the file
// read. Failures come back as errno values, refusals as text or a verdict. Private files are
// filled under a temporary name through writeAllTo and get their real name as the last step. An
// output object closes its descriptor only if it owns it, which keeps standard error open.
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

  // Gives whatever one read(2) returns, which may be less than size. The stop request is looked at
  // only when a signal broke the read; otherwise the read is repeated. A size of 0 would look like
  // END.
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
    // A directory can be opened read-only without an error, so it is refused here and not at the
    // first read.
    opened.error = EISDIR;
  }
  if (opened.error != 0) {
    ::close(fd);
    return opened;
  }
  // Other kinds have no meaningful length and report 0. A negative st_size would become a huge
  // number in the unsigned cast.
  const auto size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) : 0;
  opened.file = std::make_unique<DescriptorInput>(fd, kindOf(st), size, stopRequested);
  return opened;
}

FileStatus statusOf(const struct stat& st, bool link) {
  FileStatus status;
  // ANY stands here for neither a file nor a directory: a FIFO fails a rule that asks for
  // REGULAR_FILE, but passes one whose kind is ANY.
  status.kind = S_ISREG(st.st_mode) ? TrustRule::REGULAR_FILE : S_ISDIR(st.st_mode) ? TrustRule::DIRECTORY : TrustRule::ANY;
  status.link = link;
  status.owner = static_cast<UserId>(st.st_uid);
  status.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return status;
}

// The effective user, since that is the one the system checks file access against.
UserId self() { return static_cast<UserId>(::geteuid()); }

// The rule a secret file is held to.
TrustRule secretRule(SecretAccess access, SecretOwner owner) {
  const bool ownerOnly = access == SecretAccess::OwnerOnly;
  TrustRule rule;
  rule.owner = ownerOnly || owner == SecretOwner::SelfOrRoot ? TrustRule::SELF_OR_ROOT : TrustRule::ANYONE;
  // Mode 0640 passes 0037 (no common bit) but not 0077 (040 remains); 0644 fails both.
  rule.forbidden = ownerOnly ? 0077 : 0037;  // group and others nothing; or the group may read
  rule.suggested = ownerOnly ? 0600 : 0640;
  rule.followLink = owner != SecretOwner::SelfOrRoot;
  return rule;
}

}  // namespace

OutputFile& standardError() {
  // Never destroyed: a thread that logs while the process ends still finds it.
  static Descriptor* stream = new Descriptor(STDERR_FILENO, false);
  return *stream;
}

std::unique_ptr<OutputFile> openForAppend(const std::string& path, int& errorNumber) {
  // With O_APPEND the system moves to the current end before each write, so several writers do not
  // overwrite each other. The umask still reduces 0666.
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
    // Opening a FIFO can wait for a writer, and a signal breaks that wait. A stop is reported with
    // error 0, so callers must look at the flag too.
    if (stopRequested && stopRequested()) return {nullptr, 0, true, {}};
  }
  return inputOf(fd, stopRequested);
}

OpenedFile openTrustedFile(const std::string& path, const TrustRule& rule, const std::string& subject) {
  // Never waits: a FIFO put in the file's place is refused, not waited for.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (rule.followLink ? 0 : O_NOFOLLOW));
  const auto refused = [&](TrustVerdict::Problem problem) {
    return OpenedFile{nullptr, 0, false, trustProblemText({problem, 0, 0}, rule, subject)};
  };
  // O_NOFOLLOW's refusal of a symbolic link as the last component.
  if (fd < 0 && !rule.followLink && errno == ELOOP) return refused(TrustVerdict::SYMBOLIC_LINK);
  if (fd < 0) return {nullptr, errno, false, {}};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return {nullptr, error, false, {}};
  }
  // The link flag is false since fstat describes what was opened: a final link was either refused
  // by O_NOFOLLOW or followed as the rule permits.
  if (const auto verdict = judgeFileStatus(statusOf(st, false), rule, self()); verdict.problem != TrustVerdict::NONE) {
    ::close(fd);
    return {nullptr, 0, false, trustProblemText(verdict, rule, subject)};
  }
  return inputOf(fd, nullptr);
}

OpenedFile openSecretFile(const std::string& path, SecretAccess access, SecretOwner owner) {
  return openTrustedFile(path, secretRule(access, owner), path);
}

TrustVerdict judgeFile(const std::string& path, const TrustRule& rule) {
  struct stat st {};
  bool link = false;
  if (rule.kind == TrustRule::DIRECTORY) {
    // Judged on the directory opened, not on whatever the name leads to a moment later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rule.followLink ? 0 : O_NOFOLLOW));
    if (fd < 0 && errno == ENOTDIR) return {TrustVerdict::WRONG_KIND, 0, 0};
    if (fd < 0 && errno == ELOOP && !rule.followLink) return {TrustVerdict::SYMBOLIC_LINK, 0, 0};
    if (fd < 0) return {TrustVerdict::LOOK_FAILED, errno, 0};
    const int looked = ::fstat(fd, &st);
    const int error = errno;
    ::close(fd);
    if (looked != 0) return {TrustVerdict::LOOK_FAILED, error, 0};
  } else if ((rule.followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return {TrustVerdict::LOOK_FAILED, errno, 0};
  } else {
    // Only lstat can show a link; after stat this is false. judgeFileStatus looks at the link
    // before the kind, so a refused link is not reported as a wrong kind.
    link = S_ISLNK(st.st_mode);
  }
  return judgeFileStatus(statusOf(st, link), rule, self());
}

namespace {

// An absolute directory named by an environment variable, or home + fallback.
std::optional<std::string> userDirectory(const char* variable, const char* fallback) {
  const char* named = std::getenv(variable);
  // An empty or relative value is ignored. With the variable unset and HOME=/home/u, the state
  // directory is /home/u/.local/state.
  if (named && named[0] == '/') return std::string(named);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::nullopt;
  return std::string(home) + fallback;
}

}  // namespace

std::optional<std::string> userStateDirectory() { return userDirectory("XDG_STATE_HOME", "/.local/state"); }
std::optional<std::string> userConfigDirectory() { return userDirectory("XDG_CONFIG_HOME", "/.config"); }

std::string privateFileProblem(const std::string& path) {
  // Any kind, owned by this user (root does not do), no bits for group and others, links followed.
  // Mode 0700 passes too, as 0700 & 0077 is 0.
  const TrustRule rule{TrustRule::ANY, TrustRule::SELF, 0077, 0600, true};
  const TrustVerdict verdict = judgeFile(path, rule);
  switch (verdict.problem) {
    case TrustVerdict::OTHER_OWNER:
      return "it is not owned by this user";
    case TrustVerdict::FORBIDDEN_MODE: {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(verdict.mode));
      return std::string("its mode is ") + mode + ", not 0600";
    }
    default:
      // Without a problem this gives an empty text, which is how the caller learns that the file
      // is fine.
      return trustProblemText(verdict, rule, path);
  }
}

// Returns 0 once everything is written, else an errno value; part of the data may then be out
// already.
int writeAllTo(int descriptor, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(descriptor, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor that is full: wait until it takes more.
      pollfd out{descriptor, POLLOUT, 0};
      if (::poll(&out, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    if (n < 0) return errno;
    // Nothing taken without an error would repeat forever, so it counts as a full device.
    if (n == 0) return ENOSPC;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

int makeDirectories(const std::string& directory, std::uint32_t mode) {
  // Starts at 1 to skip a leading slash: "/x/y" makes "/x" at 2 and "/x/y" at 4. Directories
  // already there keep their mode.
  for (std::size_t at = 1; at <= directory.size(); ++at) {
    if (at != directory.size() && directory[at] != '/') continue;
    if (::mkdir(directory.substr(0, at).c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

PrivateFileWrite writePrivateFile(const std::string& path, std::string_view data, const PrivateFile& how) {
  PrivateFileWrite result;
  const auto failed = [&](PrivateFileWrite::Step step, int error) {
    result.failed = step;
    result.error = error;
    return result;
  };
  if (const auto slash = path.rfind('/'); how.makeDirectory && slash != std::string::npos && slash > 0) {
    if (const int error = makeDirectories(path.substr(0, slash), 0700)) return failed(PrivateFileWrite::MAKE, error);
  }
  // Made for the user alone (mkostemp's 0600) before anything is in it.
  std::string temporary = path + ".XXXXXX";
  // The temporary file lies beside the target because rename and link cannot cross file systems.
  // The call writes the name it chose into the string.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failed(PrivateFileWrite::MAKE, errno);
  mode_t mode = static_cast<mode_t>(how.mode);
  if (!how.group.empty()) {
    const group* named = ::getgrnam(how.group.c_str());
    // The owner stays as it is (-1). An unknown group or a refused change is no failure: grouped
    // stays false and the narrower choice, how.mode, applies. The group is set before fchmod, so
    // groupMode is never granted to the former group.
    result.grouped = named != nullptr && ::fchown(fd, static_cast<uid_t>(-1), named->gr_gid) == 0;
    if (result.grouped) mode = static_cast<mode_t>(how.groupMode);
  }
  // The umask does not decide who reads the file.
  int error = ::fchmod(fd, mode) == 0 ? writeAllTo(fd, data) : errno;
  // The data must reach the disk before the file gets its name, or a crash could leave that name
  // on incomplete contents. The first error is the one kept.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failed(PrivateFileWrite::WRITE, error);
  }
  // A link fails when a file is there already; a rename replaces it.
  const int placed = how.replace ? ::rename(temporary.c_str(), path.c_str()) : ::link(temporary.c_str(), path.c_str());
  error = placed == 0 ? 0 : errno;
  // After a link the temporary name is a second name for the same file and must go; after a
  // successful rename it no longer exists.
  if (!how.replace || error != 0) ::unlink(temporary.c_str());
  if (error != 0) return failed(PrivateFileWrite::PLACE, error);
  return result;
}

int replacePrivateFile(const std::string& path, std::string_view data) {
  PrivateFile how;
  how.makeDirectory = true;
  // Only the error number is passed on, 0 for success; the step that failed is dropped.
  return writePrivateFile(path, data, how).error;
}

}  // namespace kvo::platform
