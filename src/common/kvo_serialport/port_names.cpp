// Port names: "device", "device#index", "device@host", with the aliases "vidpid:" and "uuid:" as
// the device selector. The aliases need the port listing (local enumeration or the bridge's info
// answer), which is not wired in yet: for now an alias stays unresolved.

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Resolves one device part, locally or on a host.
std::optional<std::string> resolveDevicePart(std::string_view part,
                                             const std::optional<std::string>& /*host*/) {
  std::string_view selector = part;
  const auto hash = part.find('#');
  if (hash != std::string_view::npos) {
    selector = part.substr(0, hash);
    if (!parseIndex(part.substr(hash + 1))) return std::nullopt;
  }
  // Aliases pick among listed ports; without a listing they stay unresolved.
  if (selector.starts_with(VIDPID_PREFIX) || selector.starts_with(UUID_PREFIX)) {
    return std::nullopt;
  }
  // A plain device name: the index is ignored.
  return std::string(selector);
}

}  // namespace

ResolvedPortName resolvePortName(const std::string& portname) {
  ResolvedPortName result;
  const auto at = portname.find('@');
  if (at == std::string::npos) {
    result.device = resolveDevicePart(portname, std::nullopt);
    return result;
  }
  // The host runs up to a second "@"; whatever follows it is ignored.
  const auto hostEnd = portname.find('@', at + 1);
  result.host = portname.substr(at + 1, hostEnd == std::string::npos ? std::string::npos
                                                                      : hostEnd - at - 1);
  result.device = resolveDevicePart(std::string_view(portname).substr(0, at), result.host);
  return result;
}

}  // namespace kvo
