// How a bridge is entered: the access secret it asks for, found where a user keeps it without
// putting it on a command line; where that secret may go, and how (the transport rule); and the
// settings of the run that say where else to look.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kvo_bridge/protocol.hpp"
#include "common/kvo_platform.hpp"

namespace kvo::bridge {

struct KnownBridges;

// Set once by the command layer, before any port is made; read by every connection attempt. (How
// far a bridge's certificate is trusted is set beside it, in tls.hpp.)
struct AccessSettings {
  std::optional<std::string> tokenFile;  // a file whose first line is the secret
};
void setAccessSettings(AccessSettings settings);
const AccessSettings& accessSettings();

// The environment variable that holds a bridge's secret.
inline constexpr const char* TOKEN_VARIABLE = "KVO_BRIDGE_TOKEN";

// The secret on the first line of text (its line end and trailing blanks dropped): at least 16 of
// A-Z a-z 0-9 - . _ ~, at most 256. Nothing for anything else.
std::optional<std::string> accessSecretFromText(std::string_view text);

// The secret the user gave for the bridge at hostPort ("HOST:PORT" as the port name gives it)
// when the port name carries none, the first found of: $KVO_BRIDGE_TOKEN, the run's token file,
// and hostPort's line in the known-bridges file when that file is trusted. A source that is there
// but cannot be used is logged as an ERROR, with why, and skipped. These go to whatever the name
// reaches: the user named both.
std::optional<std::string> userAccessSecret(const KnownBridges& known, std::string_view hostPort);

// The token file a bridge makes in its state directory, when one on this host is reached at a
// loopback address: the user's own bridge's before the system service's. Such a secret is the
// bridge's, not the user's: it goes only to a connection held by a process of the file's owner.
struct BridgeTokenFile {
  std::string path;
  std::string secret;
  platform::UserId owner = 0;
};
// The files that hold a usable secret and whose owner the system names, in order. A file that is
// there but cannot be used is logged at DEBUG (a user outside dialout may not read the service's).
std::vector<BridgeTokenFile> readBridgeTokenFiles();
// The first of files that listener's user owns; null when none is.
const BridgeTokenFile* bridgeTokenFileOf(const std::vector<BridgeTokenFile>& files, platform::UserId listener);

// ---- The transport rule ----------------------------------------------------------------------
// Whether a connection goes in plain text or TLS, or is not made, from what is known once its TCP
// connection is up and before anything is sent on it. No secret crosses the network in clear
// unless the port name says ws://; a host the user pinned is never reached in plain text; a
// known-bridges file that cannot be trusted never downgrades a host it names.

// How the known-bridges file stands for this host.
enum class KnownFileState {
  USABLE,      // trusted, or absent
  NAMES_HOST,  // not trusted, and it has a line for this HOST:PORT
  IGNORED,     // not trusted, readable, and silent about this HOST:PORT
  UNREADABLE,  // not trusted and not readable: whether it names the host is unknown
};
struct RouteFacts {
  WsScheme scheme = WsScheme::Unspecified;  // of the port name: wss://, ws://, neither
  bool pinned = false;                      // the trusted file pins this HOST:PORT
  bool secret = false;                      // a secret goes with the request (any source)
  bool peerLoopback = false;                // the connected address is a loopback address
  KnownFileState file = KnownFileState::USABLE;
};
struct Route {
  enum Transport { PLAIN, TLS, REFUSED };
  enum Refusal {
    NONE,
    PLAIN_TO_PINNED,  // ws:// to a pinned HOST:PORT
    FILE_NAMES_HOST,  // the untrusted file names this HOST:PORT
    FILE_UNREADABLE,  // the file cannot be read, and the host is not on this one
  };
  Transport transport = PLAIN;
  Refusal refusal = NONE;
  bool clearTextWarning = false;    // a secret goes in clear to an address off this host (ws://)
  bool fileIgnoredWarning = false;  // the known-bridges file is ignored for this connection
  bool tlsForSecret = false;        // TLS only because a secret leaves this host under a bare name
  bool operator==(const Route&) const = default;
};
// wss:// speaks TLS. ws:// speaks plain text, but is refused for a pinned HOST:PORT, and warns when
// it sends a secret off this host. A bare name speaks TLS when pinned, or when a secret goes to an
// address off this host; plain text otherwise (a bridge that needs no secret, or one on this
// host). Before all that, a known-bridges file that cannot be trusted refuses the hosts it names
// and, when it cannot even be read, every host off this one; the others hear that it is ignored.
Route chooseRoute(const RouteFacts& facts);

// A loopback address: 127.0.0.0/8, ::1, and IPv4-mapped ::ffff:127.0.0.0/104. address in network
// order, an IPv4 address in its mapped form (platform::TcpEndpoint's).
bool isLoopbackAddress(const std::array<std::uint8_t, 16>& address);

// A secret given in a port name is visible to every user of this host (the process's command
// line): said once per run, as a security warning.
void warnSecretInPortName();

}  // namespace kvo::bridge
