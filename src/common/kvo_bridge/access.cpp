// Where the tool finds a bridge's access secret, and where it may send it. Nothing found here is
// ever logged: the records name the file or the variable, never its contents.
#include "common/kvo_bridge/access.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/kvo_aux.hpp"
#include "common/kvo_bridge/known_bridges.hpp"
#include "common/kvo_platform.hpp"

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

std::optional<std::string> userAccessSecret(const KnownBridges& known, std::string_view hostPort) {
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
  // An untrusted file's entries carry no secret.
  if (known.trust == KnownBridges::Trust::TRUSTED) {
    if (const auto* entry = known.find(hostPort); entry && entry->secret) return entry->secret;
  }
  return std::nullopt;
}

std::vector<BridgeTokenFile> readBridgeTokenFiles() {
  std::vector<std::string> paths;
  if (const auto state = platform::userStateDirectory()) {
    paths.push_back(*state + std::string(BRIDGE_STATE_NAME) + std::string(TOKEN_NAME));
  }
  paths.push_back(std::string(SERVICE_STATE_DIRECTORY) + std::string(TOKEN_NAME));
  std::vector<BridgeTokenFile> files;
  for (const auto& path : paths) {
    auto secret = secretInFile(path, platform::SecretAccess::GroupRead, true, LOG_DEBUG);
    if (!secret) continue;
    // The owner of the file just read. Only the directory's owner (the bridge's user) could put
    // another file in its place between the two looks, and that user has the secret already.
    std::string why;
    const auto owner = platform::fileOwner(path, why);
    if (!owner) {
      kvoLogDebug("the access secret in {} is not used: its owner is not known ({})", path, why);
      continue;
    }
    files.push_back({path, std::move(*secret), *owner});
  }
  return files;
}

const BridgeTokenFile* bridgeTokenFileOf(const std::vector<BridgeTokenFile>& files, platform::UserId listener) {
  for (const auto& file : files) {
    if (file.owner == listener) return &file;
  }
  return nullptr;
}

Route chooseRoute(const RouteFacts& facts) {
  Route route;
  // A file that cannot be trusted gives neither secrets nor pins; a host it names would otherwise
  // lose its pin silently, and be reached in plain text with whatever secret is left.
  if (facts.file == KnownFileState::NAMES_HOST) {
    route.transport = Route::REFUSED;
    route.refusal = Route::FILE_NAMES_HOST;
    return route;
  }
  // Not even readable: it may pin any host off this one.
  if (facts.file == KnownFileState::UNREADABLE && !facts.peerLoopback) {
    route.transport = Route::REFUSED;
    route.refusal = Route::FILE_UNREADABLE;
    return route;
  }
  route.fileIgnoredWarning = facts.file != KnownFileState::USABLE;
  const bool secretLeavesHost = facts.secret && !facts.peerLoopback;
  switch (facts.scheme) {
    case WsScheme::Tls:
      route.transport = Route::TLS;
      break;
    case WsScheme::Plain:
      if (facts.pinned) {
        route.transport = Route::REFUSED;
        route.refusal = Route::PLAIN_TO_PINNED;
        break;
      }
      route.transport = Route::PLAIN;
      route.clearTextWarning = secretLeavesHost;
      break;
    case WsScheme::Unspecified:
      route.transport = facts.pinned || secretLeavesHost ? Route::TLS : Route::PLAIN;
      route.tlsForSecret = !facts.pinned && secretLeavesHost;
      break;
  }
  return route;
}

bool isLoopbackAddress(const std::array<std::uint8_t, 16>& address) {
  static constexpr std::array<std::uint8_t, 16> V6_LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (address == V6_LOOPBACK) return true;
  // ::ffff:127.0.0.0/104, which is how an IPv4 address is held here too.
  const bool mapped = std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      address[10] == 0xFF && address[11] == 0xFF;
  return mapped && address[12] == 127;
}

void warnSecretInPortName() {
  // Once per run: a security warning is told once.
  kvoSecurityWarning(
      "the access secret in the port name can be read by other users of this host; use {} or --token-file",
      TOKEN_VARIABLE);
}

}  // namespace kvo::bridge
