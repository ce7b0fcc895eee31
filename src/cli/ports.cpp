// ports: the serial ports of this machine, or of a serial bridge's host, one per line: name,
// vid:pid in hexadecimal, serial number and description, sorted by name as the aliases' index
// counts them.
#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_serialport.hpp"
#include "common/kvo_serialport/bridge_text.hpp"

namespace kvo {
namespace {

std::string hex4(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("{:04x}", *value) : std::string("----");
}

}  // namespace

std::string portLine(const PortRecord& port) {
  return fmt::format("{}\t{}:{}\t{}\t{}\n", port.name, hex4(port.vid), hex4(port.pid), port.uuid.value_or("(none)"),
                     port.description.value_or(""));
}

int portsFunc(const Args& args) {
  if (!setupLogging(args)) return -1;
  PortListing ports;
  if (args.host) {
    // The listing is this command's whole work: it brings the loop its exchange runs on.
    boost::asio::io_context loop(1);
    kvoSetThreadEventLoop(&loop);
    auto info = Port::extractHostInfo(*args.host);
    kvoSetThreadEventLoop(nullptr);
    if (!info) {
      kvoLogCritical("No port listing from host:{}", bridge::hostForLog(*args.host));
      return -1;
    }
    ports = std::move(*info);
  } else {
    ports = Port::portList();
  }
  std::stable_sort(ports.begin(), ports.end(), [](const PortRecord& a, const PortRecord& b) { return a.name < b.name; });
  for (const auto& port : ports) kvoConsoleWrite(portLine(port));
  return 0;
}

}  // namespace kvo
