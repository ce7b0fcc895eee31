// Port names: "device", "device#index", "device@host", with the aliases "vidpid:" and "uuid:" as
// the device selector, resolved against a port listing: the system's enumeration (port_list.cpp)
// or the bridge's info answer (host_info.cpp). Nothing here throws.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/kvo_platform/serial_line.hpp"
#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

constexpr std::string_view VIDPID_PREFIX = "vidpid:";
constexpr std::string_view UUID_PREFIX = "uuid:";

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Integer text in base-prefix notation: optional blanks and sign, then decimal without leading
// zeros (all zeros allowed) or 0x / 0o / 0b followed by digits of that base.
std::optional<std::int64_t> parseIndex(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  if (base == 10 && text.size() > 1 && text[0] == '0' &&
      text.find_first_not_of('0') != std::string_view::npos) {
    return std::nullopt;  // "010" is no number in this notation
  }
  std::int64_t value = 0;
  for (char c : text) {
    const int d = digitValue(c);
    if (d >= base) return std::nullopt;
    if (value > (INT64_MAX - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return negative ? -value : value;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name at index in sorted order; a negative index counts from the end.
std::optional<std::string> pick(std::vector<std::string> names, std::int64_t index) {
  const auto count = static_cast<std::int64_t>(names.size());
  if (index < 0) index += count;
  if (index < 0 || index >= count) return std::nullopt;
  return std::move(names[static_cast<std::size_t>(index)]);
}

std::vector<std::string> sortedNames(const PortListing& ports) {
  std::vector<std::string> names;
  names.reserve(ports.size());
  for (const auto& port : ports) names.push_back(port.name);
  // Character by character by character code: COM10 sorts before COM9.
  std::sort(names.begin(), names.end());
  return names;
}

// (vid << 16) | pid as a number; nothing when a member is missing or too large to be one.
std::optional<std::int64_t> vidPidNumber(const PortRecord& port) {
  if (!port.vid || !port.pid) return std::nullopt;
  constexpr std::int64_t LIMIT = std::int64_t{1} << 47;
  if (*port.vid >= LIMIT || *port.vid < -LIMIT) return std::nullopt;
  return (*port.vid * 65536) | *port.pid;
}

std::mutex g_sourceMutex;
HostInfoSource g_hostInfoSource;

std::optional<PortListing> hostInfo(const std::string& host) {
  HostInfoSource source;
  {
    std::lock_guard guard(g_sourceMutex);
    source = g_hostInfoSource;
  }
  return source ? source(host) : Port::extractHostInfo(host);
}

}  // namespace

namespace {
std::mutex g_enumeratorMutex;
PortEnumerator g_enumerator;
}  // namespace

void kvoSetPortEnumerator(PortEnumerator enumerator) {
  std::lock_guard guard(g_enumeratorMutex);
  g_enumerator = std::move(enumerator);
}

// The system's listing, or the one a test or a fuzzer put in its place.
PortListing localPortListing() {
  PortEnumerator enumerator;
  {
    std::lock_guard guard(g_enumeratorMutex);
    enumerator = g_enumerator;
  }
  return enumerator ? enumerator() : platform::serialPorts();
}

void kvoSetHostInfoSource(HostInfoSource source) {
  std::lock_guard guard(g_sourceMutex);
  g_hostInfoSource = std::move(source);
}

std::optional<std::string> Port::portNameFromAlias(const std::string& devicePart, const std::optional<std::string>& host) {
  try {
    std::string_view selector = devicePart;
    std::int64_t index = 0;
    if (const auto hash = selector.find('#'); hash != std::string_view::npos) {
      const auto parsed = parseIndex(selector.substr(hash + 1));
      if (!parsed) return std::nullopt;
      index = *parsed;
      selector = selector.substr(0, hash);
    }
    if (selector.starts_with(VIDPID_PREFIX)) {
      const auto number = parseIndex(selector.substr(VIDPID_PREFIX.size()));
      if (!number) return std::nullopt;
      return pick(sortedNames(portList(host, *number)), index);
    }
    if (selector.starts_with(UUID_PREFIX)) {
      return pick(portListByUUID(lowerAscii(selector.substr(UUID_PREFIX.size())), host), index);
    }
    // A plain device name: the index is ignored.
    return std::string(selector);
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory while listing: the name stays unresolved
  }
}

ResolvedPortName resolvePortName(const std::string& portname) {
  ResolvedPortName result;
  const auto at = portname.find('@');
  if (at == std::string::npos) {
    result.device = Port::portNameFromAlias(portname, std::nullopt);
    return result;
  }
  // The host runs up to a second "@"; whatever follows it is ignored.
  const auto hostEnd = portname.find('@', at + 1);
  result.host = portname.substr(at + 1, hostEnd == std::string::npos ? std::string::npos : hostEnd - at - 1);
  result.device = Port::portNameFromAlias(portname.substr(0, at), result.host);
  return result;
}

std::pair<std::optional<std::string>, std::optional<std::string>> Port::_extractWebSerialAddr(
    const std::string& portname) {
  auto resolved = resolvePortName(portname);
  return {std::move(resolved.device), std::move(resolved.host)};
}

PortListing Port::portList(const std::optional<std::string>& host, std::optional<std::int64_t> vidpid) {
  PortListing ports;
  try {
    if (host) {
      ports = hostInfo(*host).value_or(PortListing{});
    } else {
      ports = localPortListing();
    }
  } catch (const std::exception&) {
    return {};
  }
  if (vidpid) {
    std::erase_if(ports, [&](const PortRecord& port) { return vidPidNumber(port) != vidpid; });
  }
  return ports;
}

std::vector<std::string> Port::portListByUUID(const std::string& query, const std::optional<std::string>& host) {
  std::string_view wanted = query;
  if (wanted.starts_with("0x")) wanted.remove_prefix(2);
  const std::string key = lowerAscii(wanted);
  std::vector<std::string> names;
  for (const auto& port : portList(host)) {
    if (port.uuid && lowerAscii(*port.uuid) == key) names.push_back(port.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> Port::_portNameByUUID(const std::string& uuid, const std::optional<std::string>& host) {
  const std::string query = uuid.starts_with("0x") ? uuid : "0x" + uuid;
  auto names = portListByUUID(query, host);
  if (names.empty()) return std::nullopt;
  return std::move(names.front());
}

std::optional<std::string> Port::portByUUID(const std::string& uuid, const std::optional<std::string>& host) {
  return _portNameByUUID(uuid, host);
}

std::optional<PortRecord> Port::portMetadata(const std::string& portname) {
  if (std::all_of(portname.begin(), portname.end(), isBlank)) return std::nullopt;
  try {
    const auto [device, host] = _extractWebSerialAddr(portname);
    if (!device) return std::nullopt;
    for (auto& port : portList(host)) {
      if (port.name == *device) return std::move(port);
    }
  } catch (const std::exception& e) {
    kvoLogError("Port.portMetadata exception for port:{} Trace:{}", portname, e.what());
  }
  return std::nullopt;
}

}  // namespace kvo
