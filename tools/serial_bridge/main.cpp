// kvo_serial_bridge: serves this host's serial devices to kvo_open_thread's remote ports.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/signal_set.hpp>

#include "bridge_server.hpp"
#include "common/kvo_platform.hpp"
#include "common/kvo_platform/standard_input.hpp"

namespace kvo::bridge {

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

}  // namespace kvo::bridge

namespace {

using ErrorCode = boost::system::error_code;

std::string shown(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// The listen address as given, for messages: "127.0.0.1:8765".
std::string listenText(const kvo::bridge::BridgeOptions& options) {
  return options.listen + ":" + std::to_string(options.port);
}

// The TLS of the bridge's sessions from its options: the given pair, or the one in the state dir
// (made at the first start). Nothing with one sentence in why.
std::optional<kvo::bridge::ServerTls> setUpTls(kvo::bridge::BridgeOptions& options, std::string& why) {
  using namespace kvo::bridge;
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

// The listen address resolved and allowed, the state and the access secret found or made, the log
// set up, TLS loaded: empty, or the reason the bridge cannot start.
std::string prepare(kvo::bridge::BridgeOptions& options, std::shared_ptr<boost::asio::ssl::context>& tls) {
  using namespace kvo;
  ErrorCode resolved;
  const auto endpoints = bridge::listenEndpoints(options.listen, options.port, resolved);
  if (resolved) return "cannot listen on " + listenText(options) + ": " + resolved.message();
  const bool loopback = std::all_of(endpoints.begin(), endpoints.end(),
                                    [](const auto& endpoint) { return endpoint.address().is_loopback(); });
  if (!loopback && !options.tls && !options.insecurePlainText) {
    return options.listen + " is not a loopback address: give --tls, or --insecure-plain-text to send the access "
                            "secret and the devices' data in clear";
  }
  kvoLogConfigure(options.logLevel, "%(levelname)-8s [%(asctime)s]  %(message)s", std::nullopt);
  if (std::string why = bridge::prepareState(options); !why.empty()) return why;
  if (options.tls) {
    std::string why;
    const auto serverTls = setUpTls(options, why);
    if (!serverTls) return why;
    tls = serverTls->context;
    kvoLogInfo("TLS certificate fingerprint {} ({})", serverTls->fingerprint, options.tlsCert);
  } else if (!loopback) {
    kvoLogWarning("listening on {} in plain text (--insecure-plain-text): the access secret and the devices' data "
                  "cross the network in clear",
                  options.listen);
  }
  return {};
}

// Serves until a stop signal or the end of the standard input; the exit status.
int serve(const kvo::bridge::BridgeOptions& options, const std::shared_ptr<boost::asio::ssl::context>& tls) {
  using namespace kvo;
  boost::asio::io_context ioc(1);
  std::unique_ptr<bridge::BridgeServer> server;
  const std::string cannotListen = "kvo_serial_bridge: cannot listen on " + listenText(options) + ": ";
  try {
    server = std::make_unique<bridge::BridgeServer>(ioc, options, tls);
  } catch (const boost::system::system_error& e) {
    // The system's reason only: Boost's text adds its source file and function.
    std::cerr << cannotListen << e.code().message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << cannotListen << e.what() << "\n";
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
  // Whoever started the bridge is gone when its standard input, if it can close, does.
  const auto input = platform::watchInputEnd(ioc, stop);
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

}  // namespace

int main(int argc, char** argv) {
  using namespace kvo;
  platform::prepareConsole();
  const auto parsed = bridge::parseBridgeOptions(std::vector<std::string>(argv + 1, argv + argc));
  std::cout << parsed.out;
  std::cerr << parsed.err;
  if (!parsed.options) return parsed.exitCode;
  bridge::BridgeOptions options = *parsed.options;
  if (!options.faults.empty()) std::cerr << "kvo_serial_bridge: faults for testing clients are on\n";
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (const std::string why = prepare(options, tls); !why.empty()) {
    std::cerr << "kvo_serial_bridge: " << why << "\n";
    return 1;
  }
  return serve(options, tls);
}
