// kvo_serial_bridge: serves this host's serial devices to kvo_open_thread's remote ports.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <boost/asio/ip/host_name.hpp>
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
  options.secretMade = found.made;
  options.secretPath = found.path;
  return {};
}

}  // namespace kvo::serial_bridge

namespace {

std::string shown(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// The TLS of the bridge's sessions from its options: the given pair, or the one in the state dir
// (made at the first start). Nothing with one sentence in why.
std::optional<kvo::serial_bridge::ServerTls> setUpTls(kvo::serial_bridge::BridgeOptions& options, std::string& why) {
  using namespace kvo::serial_bridge;
  if (options.tlsCert.empty()) {
    // The state directory is resolved already (prepareState).
    why = prepareStateDirectory(options.stateDir);
    if (!why.empty()) return std::nullopt;
    ErrorCode hostEc;
    if (!ensureSelfSignedPair(options.stateDir, boost::asio::ip::host_name(hostEc), why)) return std::nullopt;
    options.tlsCert = stateCertPath(options.stateDir);
    options.tlsKey = stateKeyPath(options.stateDir);
  }
  return loadServerTls(options.tlsCert, options.tlsKey, why);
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
  const std::string listenText = options.listen + ":" + std::to_string(options.port);
  ErrorCode resolved;
  const auto endpoints = serial_bridge::listenEndpoints(options.listen, options.port, resolved);
  if (resolved) {
    std::cerr << "kvo_serial_bridge: cannot listen on " << listenText << ": " << resolved.message() << "\n";
    return 1;
  }
  const bool loopback = std::all_of(endpoints.begin(), endpoints.end(),
                                    [](const auto& endpoint) { return endpoint.address().is_loopback(); });
  if (!loopback && !options.tls && !options.insecurePlainText) {
    std::cerr << "kvo_serial_bridge: " << options.listen
              << " is not a loopback address: give --tls, or --insecure-plain-text to send the access secret and the "
                 "devices' data in clear\n";
    return 1;
  }
  kvoLogConfigure(options.logLevel, "%(levelname)-8s [%(asctime)s]  %(message)s", std::nullopt);
  if (const std::string why = serial_bridge::prepareState(options); !why.empty()) {
    std::cerr << "kvo_serial_bridge: " << why << "\n";
    return 1;
  }
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (options.tls) {
    std::string why;
    auto serverTls = setUpTls(options, why);
    if (!serverTls) {
      std::cerr << "kvo_serial_bridge: " << why << "\n";
      return 1;
    }
    tls = serverTls->context;
    kvoLogInfo("TLS certificate fingerprint {} ({})", serverTls->fingerprint, options.tlsCert);
  } else if (!loopback) {
    kvoLogWarning("listening on {} in plain text (--insecure-plain-text): the access secret and the devices' data "
                  "cross the network in clear",
                  options.listen);
  }

  boost::asio::io_context ioc(1);
  std::unique_ptr<serial_bridge::BridgeServer> server;
  try {
    server = std::make_unique<serial_bridge::BridgeServer>(ioc, options, tls);
  } catch (const boost::system::system_error& e) {
    // The system's reason only: Boost's text adds its source file and function.
    std::cerr << "kvo_serial_bridge: cannot listen on " << listenText << ": " << e.code().message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kvo_serial_bridge: cannot listen on " << listenText << ": " << e.what() << "\n";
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
  if (!options.secretMade.empty()) kvoLogInfo("{}", options.secretMade);
  kvoLogInfo("clients give the access secret in {}", options.secretPath);
  kvoLogInfo("listening on {}{}", tls ? "wss://" : "ws://", shown(server->endpoint()));
  while (true) {
    try {
      ioc.run();
      break;
    } catch (const std::exception& e) {
      kvoLogError("unexpected failure: {}", e.what());  // one request failed; the others go on
    }
  }
  kvoLogInfo("stopped");
  return 0;
}
