// One serial port as every layer speaks of it: the platform lists this host's ports as records, the
// serial bridge carries them in its info answer, and port names pick from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvo {

// One entry of a port listing. Local ports always have every member; a bridge's record may lack
// some ("vid"/"pid" absent never pass a filter, "uuid" absent never matches).
struct PortRecord {
  std::string name;                // device name as the system gives it
  std::optional<std::int64_t> vid;  // USB vendor identifier; 0 without USB data
  std::optional<std::int64_t> pid;  // USB product identifier; 0 without USB data
  // USB serial number; "-" without USB data; absent when a USB device reports none. A bridge's
  // integer serial number is kept as lower-case hexadecimal without prefix, the form it matches as.
  std::optional<std::string> uuid;
  std::optional<std::string> description;  // empty without USB data
  bool operator==(const PortRecord&) const = default;
};
using PortListing = std::vector<PortRecord>;

}  // namespace kvo
