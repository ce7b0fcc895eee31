// The known-bridges file: read, checked, and rewritten whole when a fingerprint is recorded.
#include "common/kvo_bridge/known_bridges.hpp"

#include <cerrno>
#include <chrono>
#include <vector>

#include "common/kvo_aux/files.hpp"
#include "common/kvo_bridge/tls.hpp"
#include "common/kvo_platform.hpp"

namespace kvo::bridge {
namespace {

constexpr std::string_view BLANKS = " \t\r";
constexpr std::size_t SECRET_MAX = 512;
// How long a recording waits for another one to finish.
constexpr std::chrono::milliseconds LOCK_WAIT{5000};

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto begin = line.find_first_not_of(BLANKS);
    if (begin == std::string_view::npos) break;
    line.remove_prefix(begin);
    const auto end = line.find_first_of(BLANKS);
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

bool printable(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  }
  return true;
}

// The file's text and whether it can be trusted. A missing file is ABSENT; a file the user may
// not trust but can read is UNTRUSTED with its text, which only says which hosts it names.
struct FileText {
  KnownBridges::Trust trust = KnownBridges::Trust::ABSENT;
  std::string text;
  std::string problem;
};
FileText fileText(const std::string& path) {
  const auto read = readWholeFile(path, KNOWN_BRIDGES_MAX);
  // No file there, nor a directory it could be in.
  if (read.outcome == FileRead::FAILED &&
      (read.reason == platform::errorText(ENOENT) || read.reason == platform::errorText(ENOTDIR))) {
    return {};
  }
  FileText file;
  file.problem = platform::privateFileProblem(path);
  switch (read.outcome) {
    case FileRead::READ:
      file.text.assign(read.data.begin(), read.data.end());
      file.trust = file.problem.empty() ? KnownBridges::Trust::TRUSTED : KnownBridges::Trust::UNTRUSTED;
      return file;
    case FileRead::TOO_LARGE:
      if (file.problem.empty()) file.problem = "larger than " + std::to_string(KNOWN_BRIDGES_MAX) + " bytes";
      break;
    default:
      if (file.problem.empty()) file.problem = read.reason.empty() ? "interrupted" : read.reason;
      break;
  }
  file.trust = KnownBridges::Trust::UNREADABLE;
  return file;
}

// The text when the file can be trusted; nothing with the reason in why otherwise. A missing
// file is an empty text.
std::optional<std::string> trustedText(const std::string& path, std::string& why) {
  FileText file = fileText(path);
  if (file.trust == KnownBridges::Trust::ABSENT || file.trust == KnownBridges::Trust::TRUSTED) {
    return std::move(file.text);
  }
  why = path + " is ignored: " + file.problem;
  return std::nullopt;
}

}  // namespace

std::string knownBridgesPath() {
  const auto config = platform::userConfigDirectory();
  return config ? *config + "/kvo_open_thread/bridges" : std::string();
}

std::optional<KnownBridge> parseKnownBridgeLine(std::string_view line, std::string& why) {
  why.clear();
  const auto fields = fieldsOf(line);
  if (fields.empty() || fields.front().starts_with('#')) return std::nullopt;
  if (fields.size() < 2 || fields.size() > 3) {
    why = "not \"HOST:PORT SECRET [FINGERPRINT]\"";
    return std::nullopt;
  }
  const std::string_view hostPort = fields[0];
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == hostPort.size() || !printable(hostPort) ||
      hostPort.find('/') != std::string_view::npos) {
    why = "\"" + std::string(hostPort.substr(0, 64)) + "\" is not HOST:PORT";
    return std::nullopt;
  }
  KnownBridge entry{std::string(hostPort), std::nullopt, std::nullopt};
  if (fields[1] != "-") {
    if (fields[1].size() > SECRET_MAX || !printable(fields[1])) {
      why = "the secret is not printable text of at most " + std::to_string(SECRET_MAX) + " characters";
      return std::nullopt;
    }
    entry.secret = std::string(fields[1]);
  }
  if (fields.size() == 3) {
    if (!isFingerprintText(fields[2])) {
      why = "the fingerprint is not SHA256: and 32 hexadecimal pairs";
      return std::nullopt;
    }
    entry.fingerprint = std::string(fields[2]);
  }
  return entry;
}

const KnownBridge* KnownBridges::find(std::string_view hostPort) const {
  for (const auto& entry : entries) {
    if (entry.hostPort == hostPort) return &entry;
  }
  return nullptr;
}

KnownBridges readKnownBridges() {
  KnownBridges known;
  known.path = knownBridgesPath();
  if (known.path.empty()) return known;
  FileText file = fileText(known.path);
  known.trust = file.trust;
  known.problem = std::move(file.problem);
  if (known.trust != KnownBridges::Trust::TRUSTED && known.trust != KnownBridges::Trust::UNTRUSTED) return known;
  const bool trusted = known.trust == KnownBridges::Trust::TRUSTED;
  std::string_view rest = file.text;
  for (int number = 1; !rest.empty(); ++number) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string why;
    auto entry = parseKnownBridgeLine(line, why);
    if (!why.empty()) known.skipped.push_back(known.path + " line " + std::to_string(number) + " is skipped: " + why);
    if (!entry) continue;
    // What a file nobody should trust says is never used: only that it names the host.
    if (!trusted) entry = KnownBridge{entry->hostPort, std::nullopt, std::nullopt};
    known.entries.push_back(std::move(*entry));
  }
  return known;
}

std::string withFingerprint(std::string_view text, std::string_view hostPort, std::string_view fingerprint) {
  std::string out;
  bool done = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string why;
    const auto entry = parseKnownBridgeLine(line, why);
    if (!done && entry && entry->hostPort == hostPort) {
      out += entry->hostPort + " " + entry->secret.value_or("-") + " " + std::string(fingerprint) + "\n";
      done = true;
    } else {
      out.append(line).append("\n");
    }
  }
  if (!done) out += std::string(hostPort) + " - " + std::string(fingerprint) + "\n";
  return out;
}

std::string knownBridgesLockPath() {
  const std::string path = knownBridgesPath();
  return path.empty() ? path : path + ".lock";
}

bool recordFingerprint(std::string_view hostPort, std::string_view fingerprint, std::string& why) {
  why.clear();
  const std::string path = knownBridgesPath();
  if (path.empty()) {
    why = "neither XDG_CONFIG_HOME nor HOME is set";
    return false;
  }
  // Read, changed and renamed into place under the lock: a second process recording at the same
  // moment reads the file with this line in it, instead of the old text it would write back.
  int lockError = 0;
  const std::string lockPath = knownBridgesLockPath();
  const auto lock = platform::lockFile(lockPath, LOCK_WAIT, lockError);
  if (!lock) {
    why = "cannot lock " + lockPath + ": " + platform::errorText(lockError);
    return false;
  }
  const auto text = trustedText(path, why);
  if (!text) return false;
  if (const int error = platform::replacePrivateFile(path, withFingerprint(*text, hostPort, fingerprint))) {
    why = "cannot write " + path + ": " + platform::errorText(error);
    return false;
  }
  return true;
}

}  // namespace kvo::bridge
