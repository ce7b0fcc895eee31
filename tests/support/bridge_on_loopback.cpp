/*
 * Runs the bridge as a child process and takes its address from the first line it prints.
 */
#include "support/bridge_on_loopback.hpp"

#include <signal.h>

#include <stdexcept>

namespace kvo::test {

BridgeOnLoopback::BridgeOnLoopback(std::vector<std::string> options)
    : _child([&] {
        // The program path must come first; port 0 lets the system pick a free one.
        options.insert(options.begin(), {bridgePath(), "--port", "0"});
        return options;
      }()) {
  const auto line = _child.firstLine();
  if (!line) throw std::runtime_error("the bridge did not report its address: " + _child.errText());
  _host = *line;
}

std::string bridgePath() { return programPath("KVO_BRIDGE_PATH", KVO_BRIDGE_PATH); }

std::string freeLoopbackHost() {
  BridgeOnLoopback probe;
  const std::string host = probe.host();
  probe.process().stop(SIGTERM);
  return host;
}

}  // namespace kvo::test
