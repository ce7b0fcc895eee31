// The serial bridge server on a free loopback port, stopped at the end of the test. Options go to
// kvo_serial_bridge as given (records for the emulator's pseudo-terminal, test failures).
#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"

namespace kvo::test {

class BridgeOnLoopback {
 public:
  explicit BridgeOnLoopback(std::vector<std::string> options = {});
  // "127.0.0.1:<port>", as the bridge reported it.
  const std::string& host() const { return _host; }
  // device "@" host
  std::string portName(const std::string& device) const { return device + "@" + _host; }
  ChildProcess& process() { return _child; }

 private:
  ChildProcess _child;
  std::string _host;
};

std::string bridgePath();

// One emulator with the given options and a bridge that lists its pseudo-terminal.
struct RemoteAdapter {
  explicit RemoteAdapter(std::vector<std::string> emu = {}, std::vector<std::string> bridgeOptions = {})
      : adapter(std::move(emu)), bridge([&] {
          bridgeOptions.insert(bridgeOptions.end(), {"--no-system-ports", "--port-record",
                                                     adapter.device() + ",0x10C4,0xEA60,KVO0002,Emulated adapter"});
          return bridgeOptions;
        }()) {}
  std::string name() const { return bridge.portName(adapter.device()); }
  PtyAdapter adapter;
  BridgeOnLoopback bridge;
};

// A loopback port where nothing listens: bound once, then released.
std::string freeLoopbackHost();

}  // namespace kvo::test
