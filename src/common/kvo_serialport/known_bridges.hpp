// The per-user file of known bridges, $XDG_CONFIG_HOME/kvo_open_thread/bridges (default
// ~/.config/kvo_open_thread/bridges): one line per bridge, "HOST:PORT SECRET [FINGERPRINT]", "-" as
// SECRET when there is none, "#" starting a comment. It holds secrets: a file that is not the
// user's own or that group or others may use at all is ignored, with a warning that says why.
// Fingerprints are pinned the way SSH pins host keys: recorded at the first TLS connection, then
// required to match.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvo::bridge {

// Largest file read, in bytes.
inline constexpr std::size_t KNOWN_BRIDGES_MAX = 64 * 1024;

struct KnownBridge {
  std::string hostPort;                // as written: "bridge.lan:8765", "[::1]:8765"
  std::optional<std::string> secret;   // nothing for "-"
  std::optional<std::string> fingerprint;  // "SHA256:AA:BB:..." when pinned
};

// The file's path; empty when neither XDG_CONFIG_HOME nor HOME (APPDATA on Windows) is set.
std::string knownBridgesPath();

// One line of the file: nothing for a blank line or a comment, or when the line is not of the
// form (why then says so; empty for blank lines and comments).
std::optional<KnownBridge> parseKnownBridgeLine(std::string_view line, std::string& why);

// The entry of hostPort in the file, or nothing. warning is set (and nothing given) when the file
// cannot be trusted or read, and names each malformed line that was skipped; empty otherwise. A
// missing file is no warning.
std::optional<KnownBridge> findKnownBridge(std::string_view hostPort, std::string& warning);

// The file's text with hostPort's fingerprint set: on its line when it has one (its secret and
// the other lines kept as they are), else on a new line at the end with "-" as the secret.
std::string withFingerprint(std::string_view text, std::string_view hostPort, std::string_view fingerprint);

// Records fingerprint for hostPort in the file, rewriting it in one step. False, with the reason
// in why, when the file cannot be trusted, read or written.
bool recordFingerprint(std::string_view hostPort, std::string_view fingerprint, std::string& why);

}  // namespace kvo::bridge
