// Where the tool finds a bridge's access secret, in order. Nothing found here is ever logged: the
// records name the file or the variable, never its contents.
#include "common/kvo_serialport/bridge_access.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/kvo_aux.hpp"
#include "common/kvo_platform.hpp"
#include "common/kvo_serialport/known_bridges.hpp"

namespace kvo::bridge {
namespace {

AccessSettings g_settings;

constexpr std::size_t SECRET_MIN = 16;
constexpr std::size_t SECRET_MAX = 256;
// Where a bridge keeps the secret it made: under its state directory (the user's own, or the
// system service's).
constexpr std::string_view BRIDGE_STATE_NAME = "/kvo-serial-bridge";
constexpr std::string_view TOKEN_NAME = "/token";
constexpr std::string_view SERVICE_STATE_DIRECTORY = "/var/lib/kvo-serial-bridge";

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

// The secret in a file, or nothing (with a record saying why when the file is there but unusable).
std::optional<std::string> secretInFile(const std::string& path, platform::SecretAccess access, bool quietWhenMissing,
                                        int level) {
  const auto read = readSecretFile(path, access);
  if (!read.text) {
    if (!(read.missing && quietWhenMissing)) kvoLog(level, "the access secret in {} is not used: {}", path, read.why);
    return std::nullopt;
  }
  auto secret = accessSecretFromText(*read.text);
  if (!secret) kvoLog(level, "the access secret in {} is not used: not 16 to 256 of A-Z a-z 0-9 - . _ ~", path);
  return secret;
}

}  // namespace

void setAccessSettings(AccessSettings settings) { g_settings = std::move(settings); }
const AccessSettings& accessSettings() { return g_settings; }

std::optional<std::string> accessSecretFromText(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  };
  if (text.size() < SECRET_MIN || text.size() > SECRET_MAX || !std::all_of(text.begin(), text.end(), allowed)) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> findAccessSecret(std::string_view host, std::string_view hostPort) {
  if (const char* value = std::getenv(TOKEN_VARIABLE); value && value[0]) {
    if (auto secret = accessSecretFromText(value)) return secret;
    kvoLogError("the access secret in {} is not used: not 16 to 256 of A-Z a-z 0-9 - . _ ~", TOKEN_VARIABLE);
  }
  // The user named this file: that it cannot be used is an error, not a detail.
  if (g_settings.tokenFile) {
    if (auto secret = secretInFile(*g_settings.tokenFile, platform::SecretAccess::GroupRead, false, LOG_ERROR)) {
      return secret;
    }
  }
  std::string warning;
  const auto known = findKnownBridge(hostPort, warning);
  if (!warning.empty()) kvoLogWarning("{}", warning);
  if (known && known->secret) return known->secret;
  if (!isLoopbackHost(host)) return std::nullopt;
  std::vector<std::string> bridgeFiles;
  if (const auto state = platform::userStateDirectory()) {
    bridgeFiles.push_back(*state + std::string(BRIDGE_STATE_NAME) + std::string(TOKEN_NAME));
  }
  bridgeFiles.push_back(std::string(SERVICE_STATE_DIRECTORY) + std::string(TOKEN_NAME));
  for (const auto& path : bridgeFiles) {
    if (auto secret = secretInFile(path, platform::SecretAccess::GroupRead, true, LOG_DEBUG)) return secret;
  }
  return std::nullopt;
}

void warnSecretInPortName() {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  kvoLogWarning("the access secret in the port name can be read by other users of this host; use {} or --token-file",
                TOKEN_VARIABLE);
}

}  // namespace kvo::bridge
