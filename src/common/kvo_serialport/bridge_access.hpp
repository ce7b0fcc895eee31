// Internal to kvo_serialport: how a bridge is entered. The access secret it asks for, found where a
// user keeps it without putting it on a command line, and the settings of the run that say where
// else to look and how far a bridge's certificate is trusted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvo::bridge {

// Set once by the command layer, before any port is made; read by every connection attempt. (How
// far a bridge's certificate is trusted is set beside it, in bridge_tls.hpp.)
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

// The secret for the bridge at host (a name or address) and hostPort ("HOST:PORT" as the port name
// gives it) when the port name carries none, the first found of: $KVO_BRIDGE_TOKEN, the run's
// token file, the user's file of known bridges, and on the bridge's own host (a loopback host)
// the token file a bridge makes in its state directory, the user's own before the system
// service's. A source that is there but cannot be used is logged, with why, and skipped. Nothing
// when none is found: the bridge then refuses the handshake and says so.
std::optional<std::string> findAccessSecret(std::string_view host, std::string_view hostPort);

// A secret given in a port name is visible to every user of this host (the process's command
// line): said once per run, at WARNING.
void warnSecretInPortName();

}  // namespace kvo::bridge
