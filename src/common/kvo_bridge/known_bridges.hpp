// The per-user file of known bridges, $XDG_CONFIG_HOME/kvo_open_thread/bridges (default
// ~/.config/kvo_open_thread/bridges): one line per bridge, "HOST:PORT SECRET [FINGERPRINT]", "-" as
// SECRET when there is none, "#" starting a comment. It holds secrets: a file that is not the
// user's own or that group or others may use at all is not trusted, and neither its secrets nor
// its pins are ever used. Fingerprints are pinned the way SSH pins host keys: recorded at the
// first TLS connection, then required to match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvo::bridge {

// Largest file read, in bytes.
inline constexpr std::size_t KNOWN_BRIDGES_MAX = 64 * 1024;

struct KnownBridge {
  std::string hostPort;                // as written: "bridge.lan:8765", "[::1]:8765"
  std::optional<std::string> secret;   // nothing for "-"
  std::optional<std::string> fingerprint;  // "SHA256:AA:BB:..." when pinned
};

// The file's path, kvo_open_thread/bridges in the user's settings directory
// (platform::userConfigDirectory: $XDG_CONFIG_HOME, else ~/.config; %APPDATA% on Windows); empty
// when the environment names none.
std::string knownBridgesPath();

// One line of the file: nothing for a blank line or a comment, or when the line is not of the
// form (why then says so; empty for blank lines and comments).
std::optional<KnownBridge> parseKnownBridgeLine(std::string_view line, std::string& why);

// The file as one connection attempt reads it.
struct KnownBridges {
  enum class Trust {
    ABSENT,      // no file (or no place for one): nothing known, nothing wrong
    TRUSTED,     // the user's own, for the user only: entries hold its lines
    UNTRUSTED,   // readable but not to be trusted (problem): entries hold the hosts it names, only
    UNREADABLE,  // not to be trusted or used, and its hosts unknown (problem)
  };
  Trust trust = Trust::ABSENT;
  std::string path;
  // UNTRUSTED, UNREADABLE: why, as "its mode is 0644, not 0600", "it is not owned by this user",
  // "larger than 65536 bytes", "Permission denied".
  std::string problem;
  // "PATH line N is skipped: WHY", for each malformed line.
  std::vector<std::string> skipped;
  // TRUSTED: every well-formed line. UNTRUSTED: the same lines without their secrets and
  // fingerprints, which must never be used.
  std::vector<KnownBridge> entries;

  // The first entry of hostPort, or null.
  const KnownBridge* find(std::string_view hostPort) const;
  // "PATH is ignored: PROBLEM".
  std::string ignoredText() const { return path + " is ignored: " + problem; }
};
// Reads the file; never fails (a problem is in the answer).
KnownBridges readKnownBridges();

// The file's text with hostPort's fingerprint set: on its line when it has one (its secret and
// the other lines kept as they are), else on a new line at the end with "-" as the secret.
std::string withFingerprint(std::string_view text, std::string_view hostPort, std::string_view fingerprint);

// The lock file beside the file ("bridges.lock"), held while a fingerprint is recorded.
std::string knownBridgesLockPath();

// Records fingerprint for hostPort in the file, rewriting it in one step, under the lock beside it
// so that processes recording at the same moment keep each other's lines. False, with the reason
// in why, when the file cannot be trusted, read, locked or written.
bool recordFingerprint(std::string_view hostPort, std::string_view fingerprint, std::string& why);

}  // namespace kvo::bridge
