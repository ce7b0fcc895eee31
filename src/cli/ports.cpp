// ports: the serial ports of this machine, or of a serial bridge's host, one per line: name,
// vid:pid in hexadecimal, serial number and description, sorted by name as the aliases' index
// counts them.
#include <algorithm>
#include <cctype>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_bridge/log_text.hpp"
#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string hex4(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("{:04x}", *value) : std::string("----");
}

// The alias that selects the port: its serial number when that is unique among the listed ports,
// else vid and pid with the port's index among the ports of that pair (sorted by name, as the
// aliases count them); nothing for a port without USB data.
nlohmann::json aliasOf(const PortRecord& port, const PortListing& sorted) {
  if (!port.vid || !port.pid || (*port.vid == 0 && *port.pid == 0)) return nullptr;
  // A serial number with "#" or "@" in it would be read as an index or a host.
  if (port.uuid && *port.uuid != "-" && !port.uuid->empty() && port.uuid->find_first_of("#@") == std::string::npos) {
    const auto same = std::count_if(sorted.begin(), sorted.end(), [&](const PortRecord& other) {
      return other.uuid && lowerAscii(*other.uuid) == lowerAscii(*port.uuid);
    });
    if (same == 1) return "uuid:" + *port.uuid;
  }
  std::size_t index = 0;
  for (const auto& other : sorted) {
    if (&other == &port) break;
    if (other.vid == port.vid && other.pid == port.pid) ++index;
  }
  std::string alias = fmt::format("vidpid:0x{:04x}{:04x}", *port.vid, *port.pid);
  return index == 0 ? alias : alias + "#" + std::to_string(index);
}

nlohmann::json portRecord(const PortRecord& port, const PortListing& sorted) {
  const auto orNull = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
  return {{"event", "port"},
          {"name", port.name},
          {"vid", orNull(port.vid)},
          {"pid", orNull(port.pid)},
          {"serial_number", port.uuid && *port.uuid != "-" ? nlohmann::json(*port.uuid) : nlohmann::json(nullptr)},
          // An empty description is none: a script tests one value for "not known".
          {"description", port.description && !port.description->empty() ? nlohmann::json(*port.description)
                                                                          : nlohmann::json(nullptr)},
          {"alias", aliasOf(port, sorted)}};
}

}  // namespace

std::string portLine(const PortRecord& port) {
  return fmt::format("{}\t{}:{}\t{}\t{}\n", port.name, hex4(port.vid), hex4(port.pid), port.uuid.value_or("(none)"),
                     port.description.value_or(""));
}

int portsFunc(Run& run, const Args& args) {
  if (!setupLogging(run.reporter, args)) return -1;
  PortListing ports;
  if (args.host) {
    // The listing is this command's whole work: it brings the loop its exchange runs on.
    boost::asio::io_context loop(1);
    auto info = Port::extractHostInfo(*args.host, loop);
    if (!info) {
      kvoLogCritical("No port listing from host:{}", bridge::hostForLog(*args.host));
      return -1;
    }
    ports = std::move(*info);
  } else {
    ports = Port::portList();
  }
  std::stable_sort(ports.begin(), ports.end(), [](const PortRecord& a, const PortRecord& b) { return a.name < b.name; });
  for (const auto& port : ports) run.reporter.record(portLine(port), portRecord(port, ports));
  return 0;
}

}  // namespace kvo
