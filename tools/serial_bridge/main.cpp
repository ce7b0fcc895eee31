// kvo_serial_bridge: serves this host's serial devices to kvo_open_thread's remote ports.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include "bridge_server.hpp"

namespace {

using ErrorCode = boost::system::error_code;

// Stdin is watched only when it can close (a pipe, a socket or a terminal): /dev/null or a file
// would end the bridge at once.
bool stdinCanClose() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDIN_FILENO);
}

}  // namespace

namespace kvo::serial_bridge {

// The state directory and the access secret: the bridge never serves without one. The reason
// when the bridge cannot start.
std::string prepareState(BridgeOptions& options) {
  if (options.stateDir.empty()) {
    const auto directory = defaultStateDirectory();
    if (!directory) return "no state directory: give --state-dir (neither $STATE_DIRECTORY nor $HOME is set)";
    options.stateDir = *directory;
  }
  const SecretSource found = findSecret(options);
  if (!found.secret) return found.why;
  options.secret = *found.secret;
  if (!found.made.empty()) kvoLogInfo("{}", found.made);
  kvoLogInfo("clients give the access secret in {}", found.path);
  return {};
}

}  // namespace kvo::serial_bridge

namespace {

std::string shown(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kvo;
  std::signal(SIGPIPE, SIG_IGN);
  const auto parsed = serial_bridge::parseBridgeOptions(std::vector<std::string>(argv + 1, argv + argc));
  std::cout << parsed.out;
  std::cerr << parsed.err;
  if (!parsed.options) return parsed.exitCode;
  serial_bridge::BridgeOptions options = *parsed.options;
  if (!options.faults.empty()) std::cerr << "kvo_serial_bridge: faults for testing clients are on\n";
  kvoLogConfigure(options.logLevel, "%(levelname)-8s [%(asctime)s]  %(message)s", std::nullopt);
  if (const std::string why = serial_bridge::prepareState(options); !why.empty()) {
    std::cerr << "kvo_serial_bridge: " << why << "\n";
    return 1;
  }

  boost::asio::io_context ioc(1);
  // The thread's own loop, so nothing creates another one behind it.
  kvoSetThreadEventLoop(&ioc);
  std::unique_ptr<serial_bridge::BridgeServer> server;
  try {
    server = std::make_unique<serial_bridge::BridgeServer>(ioc, options);
  } catch (const std::exception& e) {
    std::cerr << "kvo_serial_bridge: cannot listen on " << options.listen << ":" << options.port
              << ": " << e.what() << "\n";
    return 1;
  }
  const auto stop = [&] {
    server->stop();
    ioc.stop();
  };
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](ErrorCode ec, int) {
    if (!ec) stop();
  });
  boost::asio::posix::stream_descriptor input(ioc);
  char sink[256];
  std::function<void()> watchInput = [&] {
    input.async_read_some(boost::asio::buffer(sink), [&](ErrorCode ec, std::size_t) {
      if (ec) return stop();  // end of file: whoever started the bridge is gone
      watchInput();
    });
  };
  if (stdinCanClose()) {
    input.assign(::dup(STDIN_FILENO));
    watchInput();
  }
  server->start();
  std::cout << shown(server->endpoint()) << std::endl;
  kvoLogInfo("listening on ws://{}", shown(server->endpoint()));
  while (true) {
    try {
      ioc.run();
      break;
    } catch (const std::exception& e) {
      kvoLogError("unexpected failure: {}", e.what());  // one request failed; the others go on
    }
  }
  kvoLogInfo("stopped");
  kvoSetThreadEventLoop(nullptr);
  return 0;
}
