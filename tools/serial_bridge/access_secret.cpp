// The bridge's state directory and its access secret: given in a file, handed over by the service
// manager, or made at the first start and kept for the next ones.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <openssl/rand.h>

#include "bridge_server.hpp"
#include "common/kvo_platform.hpp"
#include "common/kvo_serialport/bridge_access.hpp"

namespace kvo::serial_bridge {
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
  const auto read = readSecretFile(path, platform::SecretAccess::GroupRead);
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
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return "cannot make the state directory " + directory + ": " + ec.message();
  if (!std::filesystem::is_directory(directory, ec)) return "the state directory " + directory + " is not a directory";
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
  if (::access(path.c_str(), F_OK) == 0) return readSecret(path);
  if (std::string why = prepareStateDirectory(options.stateDir); !why.empty()) return {std::nullopt, path, why};
  return makeSecret(path);
}

}  // namespace kvo::serial_bridge
