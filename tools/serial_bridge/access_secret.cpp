// The bridge's state directory and its access secret: given in a file, handed over by the service
// manager, or made at the first start and kept for the next ones.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "bridge_server.hpp"
#include "common/kvo_bridge/access.hpp"
#include "common/kvo_platform.hpp"

namespace kvo::bridge {
namespace {

constexpr std::size_t MADE_SECRET_LENGTH = 32;
// The group of the users who may open serial devices: those may read the secret too, since
// the bridge gives them nothing they could not take from the device itself.
constexpr const char* SERIAL_GROUP = "dialout";

std::string systemError(int error) { return std::strerror(error); }

// A secret of MADE_SECRET_LENGTH characters from the 62 letters and digits, each as likely as the
// others (bytes of 248 and above are drawn again).
std::optional<std::string> randomSecret() {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string secret;
  while (secret.size() < MADE_SECRET_LENGTH) {
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    for (const unsigned char b : bytes) {
      if (b < 248 && secret.size() < MADE_SECRET_LENGTH) secret.push_back(ALPHABET[b % 62]);
    }
  }
  return secret;
}

// Writes a new secret to path, whole or not at all: a temporary file linked into place, so a
// second bridge starting at the same moment finds either nothing or the whole file (and then
// uses that one).
SecretSource makeSecret(const std::string& path) {
  const auto secret = randomSecret();
  if (!secret) return {std::nullopt, path, "no random bytes for a secret"};
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return {std::nullopt, path, "cannot write " + path + ": " + systemError(errno)};
  std::string note = " (mode 0600)";
  // Readable by the serial group when the bridge may give it that group; its own only otherwise.
  if (const group* serial = ::getgrnam(SERIAL_GROUP); serial && ::fchown(fd, static_cast<uid_t>(-1), serial->gr_gid) == 0) {
    ::fchmod(fd, 0640);
    note = std::string(" (mode 0640, group ") + SERIAL_GROUP + ")";
  }
  const std::string line = *secret + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  const int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && written && linkError == EEXIST) return readSecret(path);
  if (linked != 0) return {std::nullopt, path, "cannot write " + path + ": " + systemError(written ? linkError : EIO)};
  return {secret, path, "", "made a new access secret in " + path + note};
}

}  // namespace

SecretSource readSecret(const std::string& path) {
  // The bridge's own, or root's: a secret another user planted is one that user knows.
  const auto read = readSecretFile(path, platform::SecretAccess::GroupRead, platform::SecretOwner::SelfOrRoot);
  if (!read.text) return {std::nullopt, path, read.why};
  auto secret = bridge::accessSecretFromText(*read.text);
  if (!secret) return {std::nullopt, path, "the secret in " + path + " must be 16 to 256 of A-Z a-z 0-9 - . _ ~"};
  return {secret, path, ""};
}

std::optional<std::string> defaultStateDirectory() {
  // The service manager's (StateDirectory=): the first of its directories.
  if (const char* managed = std::getenv("STATE_DIRECTORY"); managed && managed[0] == '/') {
    const std::string text(managed);
    return text.substr(0, text.find(':'));
  }
  const auto state = platform::userStateDirectory();
  if (!state) return std::nullopt;
  return *state + "/kvo-serial-bridge";
}

std::string prepareStateDirectory(const std::string& directory) {
  // Each missing level is made writable by the bridge's user only, whatever the umask.
  for (std::size_t at = 1; at <= directory.size(); ++at) {
    if (at != directory.size() && directory[at] != '/') continue;
    if (::mkdir(directory.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) {
      return "cannot make the state directory " + directory + ": " + systemError(errno);
    }
  }
  // Judged on the directory opened, not on whatever the name leads to a moment later.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) return "the state directory " + directory + " is not a directory";
  if (fd < 0) return "cannot open the state directory " + directory + ": " + systemError(errno);
  struct stat st {};
  const int looked = ::fstat(fd, &st);
  const int lookError = errno;
  ::close(fd);
  if (looked != 0) return "cannot open the state directory " + directory + ": " + systemError(lookError);
  // Whoever may add or replace a file there could plant the token or the TLS key the bridge uses.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "the state directory " + directory + " belongs to another user";
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return "the state directory " + directory + " can be changed by group or others (chmod 755 it)";
  }
  return {};
}

SecretSource findSecret(const BridgeOptions& options) {
  if (!options.tokenFile.empty()) return readSecret(options.tokenFile);
  // A secret the service manager hands over (LoadCredential=token:...).
  if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials && credentials[0] == '/') {
    const std::string path = std::string(credentials) + "/token";
    if (::access(path.c_str(), F_OK) == 0) return readSecret(path);
  }
  const std::string path = options.stateDir + "/token";
  if (std::string why = prepareStateDirectory(options.stateDir); !why.empty()) return {std::nullopt, path, why};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return readSecret(path);
  return makeSecret(path);
}

}  // namespace kvo::bridge
