// The bridge's state directory and its access secret: given in a file, handed over by the service
// manager, or made at the first start and kept for the next ones.
#include <cerrno>
#include <cstdlib>
#include <filesystem>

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
  platform::PrivateFile how;
  how.replace = false;
  // Readable by the serial group when the bridge may give it that group; its own only otherwise.
  how.group = SERIAL_GROUP;
  const auto written = platform::writePrivateFile(path, *secret + "\n", how);
  if (written.failed == platform::PrivateFileWrite::PLACE && written.error == EEXIST) return readSecret(path);
  if (written.failed != platform::PrivateFileWrite::DONE) {
    return {std::nullopt, path, "cannot write " + path + ": " + platform::errorText(written.error)};
  }
  const std::string note = written.grouped ? std::string(" (mode 0640, group ") + SERIAL_GROUP + ")" : " (mode 0600)";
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
  if (const int error = platform::makeDirectories(directory, 0755)) {
    return "cannot make the state directory " + directory + ": " + platform::errorText(error);
  }
  // Whoever may add or replace a file there could plant the token or the TLS key the bridge uses.
  const platform::TrustRule rule{platform::TrustRule::DIRECTORY, platform::TrustRule::SELF_OR_ROOT, 0022, 0755, true};
  const auto verdict = platform::judgeFile(directory, rule);
  if (verdict.problem == platform::TrustVerdict::LOOK_FAILED) {
    return "cannot open the state directory " + directory + ": " + platform::errorText(verdict.error);
  }
  return platform::trustProblemText(verdict, rule, "the state directory " + directory);
}

SecretSource findSecret(const BridgeOptions& options) {
  if (!options.tokenFile.empty()) return readSecret(options.tokenFile);
  // A secret the service manager hands over (LoadCredential=token:...).
  if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials && credentials[0] == '/') {
    const std::string path = std::string(credentials) + "/token";
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) return readSecret(path);
  }
  const std::string path = options.stateDir + "/token";
  if (std::string why = prepareStateDirectory(options.stateDir); !why.empty()) return {std::nullopt, path, why};
  // Whatever stands there, a link included, is read (and judged), never written over.
  std::error_code ignored;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) return readSecret(path);
  return makeSecret(path);
}

}  // namespace kvo::bridge
