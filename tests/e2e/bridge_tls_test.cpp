// TLS between the tool and the serial bridge, end to end: the real tool against the adapter
// emulator behind a bridge started with --tls and the pair it made itself. A session runs as it
// does in plain text; the certificate is pinned at first use and a changed one is refused; with
// --strict-tls only a pinned or CA-verified certificate is accepted; a client and a bridge that
// disagree about TLS fail clearly and never fall back to plain text.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/kvo_bridge/tls.hpp"
#include "support/bridge_on_loopback.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

const std::string PLAIN_LOG = "%(levelname)s %(message)s";

std::string textOf(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The fingerprint the bridge logged at its start.
std::string loggedFingerprint(ChildProcess& bridge) {
  EXPECT_TRUE(bridge.waitForError("TLS certificate fingerprint SHA256:")) << bridge.errText();
  std::smatch match;
  const std::string log = bridge.errText();
  if (!std::regex_search(log, match, std::regex("TLS certificate fingerprint (SHA256:[0-9A-F:]{95}) "))) return {};
  return match[1];
}

// One world per test: the tool's own configuration directory (the known-bridges file), the
// bridge's state dir, and an emulator behind a TLS bridge.
class TlsBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) _saved = old;
    ::setenv("XDG_CONFIG_HOME", config.file("config").c_str(), 1);
    knownFile = config.file("config") + "/kvo_open_thread/bridges";
    world.emplace(std::vector<std::string>{}, std::vector<std::string>{"--tls", "--state-dir", state.file("state")});
    fingerprint = loggedFingerprint(world->bridge.process());
    hostPort = world->bridge.host();
    // The tool finds the secret this bridge made in its state dir through the environment.
    std::ifstream token(state.file("state") + "/token");
    std::string secret;
    std::getline(token, secret);
    ::setenv("KVO_BRIDGE_TOKEN", secret.c_str(), 1);
  }
  void TearDown() override {
    world.reset();
    ::unsetenv("KVO_BRIDGE_TOKEN");
    if (_saved) ::setenv("XDG_CONFIG_HOME", _saved->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  std::string device() const { return world->adapter.device(); }
  void pin(const std::string& line) {
    std::filesystem::create_directories(config.file("config") + "/kvo_open_thread");
    std::ofstream(knownFile) << line << "\n";
    ::chmod(knownFile.c_str(), 0600);
  }

  TempDir config, state;
  std::string knownFile, fingerprint, hostPort;
  std::optional<RemoteAdapter> world;

 private:
  std::optional<std::string> _saved;
};

TEST_F(TlsBridge, MakesItsPairOnceAndKeepsItsKeyPrivate) {
  ASSERT_TRUE(bridge::isFingerprintText(fingerprint)) << fingerprint;
  EXPECT_EQ(modeOf(state.file("state") + "/tls-key.pem"), 0600u);
  EXPECT_EQ(modeOf(state.file("state") + "/tls-cert.pem"), 0644u);
  // A second start uses the same pair.
  BridgeOnLoopback again({"--tls", "--state-dir", state.file("state")});
  EXPECT_EQ(loggedFingerprint(again.process()), fingerprint);
}

TEST_F(TlsBridge, FirstUsePinsThenAPlainNameSpeaksTls) {
  const auto local = runTool({"info", "-d", device()});
  ASSERT_EQ(local.status, 0) << local.err;
  const auto first = runTool({"info", "-d", device() + "@wss://" + hostPort, "-dbg", "INFO", "-dbgf", PLAIN_LOG});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, local.out);
  EXPECT_NE(first.err.find("INFO recorded the certificate of " + hostPort + " (" + fingerprint + ") in " + knownFile +
                           "\n"),
            std::string::npos)
      << first.err;
  EXPECT_EQ(textOf(knownFile), hostPort + " - " + fingerprint + "\n");
  EXPECT_EQ(modeOf(knownFile), 0600u);
  // Pinned: the bare HOST:PORT speaks TLS, and nothing more is recorded.
  const auto second = runTool({"info", "-d", device() + "@" + hostPort, "-dbg", "INFO", "-dbgf", PLAIN_LOG});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, local.out);
  EXPECT_NE(second.err.find("INFO connected to websocket service:wss://" + hostPort + " ("), std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("recorded the certificate"), std::string::npos) << second.err;
}

TEST_F(TlsBridge, AChangedCertificateIsRefusedShowingBoth) {
  const std::string pinned = bridge::fingerprintText(Bytes(32, 0x5A));
  pin(hostPort + " - " + pinned);
  const auto r = runTool({"info", "-d", device() + "@" + hostPort, "-dbgf", PLAIN_LOG});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the certificate of the bridge at " + hostPort + " has changed: pinned " + pinned +
                       ", offered " + fingerprint +
                       "; if the bridge's certificate was replaced on purpose, remove its line from " + knownFile + "\n"),
            std::string::npos)
      << r.err;
  // Refused before the request that carries the secret: the bridge saw no WebSocket session.
  EXPECT_EQ(world->bridge.process().errText().find(" opened "), std::string::npos);
  EXPECT_EQ(textOf(knownFile), hostPort + " - " + pinned + "\n");
}

TEST_F(TlsBridge, StrictTlsWantsAPinOrTheCa) {
  const std::string name = device() + "@wss://" + hostPort;
  const auto refused = runTool({"info", "-d", name, "--strict-tls", "-dbgf", PLAIN_LOG});
  EXPECT_EQ(refused.status, 255);
  EXPECT_NE(refused.err.find("the certificate of the bridge at " + hostPort + " (" + fingerprint +
                             ") is not pinned, and --strict-tls accepts no first use: add it to " + knownFile +
                             " or give --tls-ca\n"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(knownFile));
  // The bridge's own certificate as the CA: verified, not pinned.
  const auto verified =
      runTool({"info", "-d", name, "--strict-tls", "--tls-ca", state.file("state") + "/tls-cert.pem", "-dbgf", PLAIN_LOG});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_FALSE(std::filesystem::exists(knownFile));
  // A pinned certificate needs no CA.
  pin(hostPort + " - " + fingerprint);
  const auto pinned = runTool({"info", "-d", device() + "@" + hostPort, "--strict-tls", "-dbgf", PLAIN_LOG});
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  // A CA that did not sign it refuses it, pinned or not.
  TempDir other;
  BridgeOnLoopback stranger({"--tls", "--state-dir", other.file("state")});
  const auto wrongCa =
      runTool({"info", "-d", name, "--strict-tls", "--tls-ca", other.file("state") + "/tls-cert.pem", "-dbgf", PLAIN_LOG});
  EXPECT_EQ(wrongCa.status, 255);
  EXPECT_NE(wrongCa.err.find("TLS handshake: certificate verify failed"), std::string::npos) << wrongCa.err;
}

// A client and a bridge that disagree about TLS: each fails with a reason, and the client makes
// exactly one attempt (no second one in plain text).
TEST(TlsMismatch, FailsClearlyAndNeverFallsBack) {
  TempDir config, state;
  PtyAdapter adapter;
  const std::vector<std::string> record = {"--no-system-ports", "--device", adapter.device()};
  std::vector<std::string> tlsOptions = record;
  tlsOptions.insert(tlsOptions.end(), {"--tls", "--state-dir", state.file("state")});
  BridgeOnLoopback tlsBridge(tlsOptions);
  BridgeOnLoopback plainBridge(record);
  struct Case {
    const char* what;
    BridgeOnLoopback& bridge;
    std::string scheme;
    std::string says;
  };
  const Case cases[] = {
      {"plain client, TLS bridge", tlsBridge, "ws://",
       "(400 Bad Request: this bridge speaks TLS only: name it DEVICE@wss://HOST:PORT)"},
      {"TLS client, plain bridge", plainBridge, "wss://",
       "TLS handshake: stream truncated (does the bridge at " + plainBridge.host() + " speak TLS?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = runTool({"info", "-d", adapter.device() + "@" + c.scheme + c.bridge.host(), "-dbgf", PLAIN_LOG});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // One connection, ended in its handshake: the log has no second one.
    const std::string log = c.bridge.process().errText();
    const auto ended = log.find("ended in its handshake");
    const auto refused = log.find("refused");
    EXPECT_TRUE(ended != std::string::npos || refused != std::string::npos) << log;
    EXPECT_EQ(log.find(" opened "), std::string::npos) << log;
  }
}

// The start of a bridge on an address that is not loopback, and its one-sentence failures.
TEST(TlsListen, PlainTextOnlyOnLoopbackUnlessToldSo) {
  TempDir state;
  BridgeOnLoopback taken;
  const std::string takenPort = taken.host().substr(taken.host().rfind(':') + 1);
  struct Case {
    std::vector<std::string> options;
    int status;   // 0: it starts
    std::string says;  // on its standard error stream: the whole text for a failed start, else a part
  };
  const Case cases[] = {
      {{"--listen", "0.0.0.0"}, 1,
       "kvo_serial_bridge: 0.0.0.0 is not a loopback address: give --tls, or --insecure-plain-text to send the "
       "access secret and the devices' data in clear\n"},
      {{"--listen", "::"}, 1,
       "kvo_serial_bridge: :: is not a loopback address: give --tls, or --insecure-plain-text to send the access "
       "secret and the devices' data in clear\n"},
      {{"--listen", "0.0.0.0", "--insecure-plain-text"}, 0,
       "listening on 0.0.0.0 in plain text (--insecure-plain-text): the access secret and the devices' "
       "data cross the network in clear"},
      {{"--listen", "0.0.0.0", "--tls", "--state-dir", state.file("state")}, 0, "TLS certificate fingerprint SHA256:"},
      {{"--listen", "localhost"}, 0, "listening on ws://"},
      {{"--listen", "127.0.0.1", "--port", takenPort}, 1,
       "kvo_serial_bridge: cannot listen on 127.0.0.1:" + takenPort + ": Address already in use\n"},
      {{"--listen", "not-an-address.invalid"}, 1, "kvo_serial_bridge: cannot listen on not-an-address.invalid:0: "},
      {{"--tls-cert", state.file("c.pem")}, 2, "kvo_serial_bridge: error: --tls-cert and --tls-key go together, with --tls\n"},
      {{"--tls", "--tls-cert", state.file("none.pem"), "--tls-key", state.file("none.pem")}, 1,
       "kvo_serial_bridge: cannot use the TLS certificate " + state.file("none.pem") + ": "},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& o : c.options) shown += o + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> argv = {bridgePath()};
    if (std::find(c.options.begin(), c.options.end(), "--port") == c.options.end()) argv.insert(argv.end(), {"--port", "0"});
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    if (c.status != 0) {
      const auto r = runProcess(argv, std::chrono::seconds(20));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
      if (c.says.ends_with("\n")) {
        EXPECT_EQ(r.err, c.says);
      } else {
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
      }
      continue;
    }
    ChildProcess bridge(argv);
    EXPECT_TRUE(bridge.firstLine()) << bridge.errText();
    EXPECT_TRUE(bridge.waitForError(c.says)) << bridge.errText();
    // Ended by its standard input closing: under the thread checker a signal to a bridge that set
    // TLS up or resolved a name was seen to wait past the deadline.
    EXPECT_EQ(bridge.closeStdin(), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace kvo::test
