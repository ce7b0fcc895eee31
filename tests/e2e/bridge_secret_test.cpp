// Where the tool sends a bridge's access secret, end to end: the real tool against a catcher that
// stands where a bridge should be and records what arrives. A bridge's own token file goes only
// to a connection held by a process of the file's owner (a listener another user started on a
// free loopback port gets nothing); "loopback" is the address connected to, not a name that
// looks like one; no secret crosses the network in clear unless the port name says ws://; a
// known-bridges file that cannot be trusted refuses the hosts it names. The security warnings show
// on the standard error stream whatever -dbg says, and in --json's result.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/kvo_bridge/tls.hpp"
#include "support/bridge_on_loopback.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

using nlohmann::json;

const std::string PLAIN_LOG = "%(levelname)s %(message)s";
const std::string SECRET = "Cq7-secret.of_the~bridge0123";
const std::string PIN = bridge::fingerprintText(Bytes(32, 0x5A));

std::string catcherBuilt() { return programPath("KVO_CATCHER_PATH", KVO_CATCHER_PATH); }

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string textOf(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A regular expression for one line of the default layout at WARNING with the message.
std::string defaultLayoutLine(const std::string& message) {
  return "WARNING  \\[[0-9 :,-]+\\]  " + std::regex_replace(message, std::regex(R"([.()\[\]*+?^$|{}\\])"), R"(\$&)") +
         "\n";
}

// The last line of a --json run, parsed.
json resultOf(const std::string& out) {
  const auto end = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return json::parse(out.substr(end == std::string::npos ? 0 : end + 1), nullptr, false);
}

// The directories of one test's tool: its own state (where a bridge's token file may lie), its
// own configuration (the known-bridges file) and home; no KVO_BRIDGE_TOKEN unless given.
struct ToolWorld {
  TempDir dir;
  std::string state = dir.file("state"), config = dir.file("config"), home = dir.file("home");
  std::string tokenFile = state + "/kvo-serial-bridge/token";
  std::string knownFile = config + "/kvo_open_thread/bridges";

  ToolWorld() {
    for (const auto& d : {state, config, home}) std::filesystem::create_directories(d);
  }
  // prefix (nsenter...), then env with the world's variables and extra ones, then the tool.
  std::vector<std::string> argv(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
                                const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> v = prefix;
    v.insert(v.end(), {"/usr/bin/env", "-u", "KVO_BRIDGE_TOKEN", "XDG_STATE_HOME=" + state, "XDG_CONFIG_HOME=" + config,
                       "HOME=" + home});
    v.insert(v.end(), extra.begin(), extra.end());
    v.push_back(toolPath());
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  // A copy of the catcher that any user may run (the build tree may be closed to others).
  std::string catcher() const {
    const std::string copy = dir.file("kvo_secret_catcher");
    if (!std::filesystem::exists(copy)) {
      std::filesystem::copy_file(catcherBuilt(), copy);
      ::chmod(copy.c_str(), 0755);
      ::chmod(dir.file("").c_str(), 0755);
    }
    return copy;
  }
};

bool isRoot() { return ::geteuid() == 0; }

// ---- A bridge's own token file -----------------------------------------------------------------

// The secret a bridge made in its state directory goes to that bridge, and to no listener another
// user started on a loopback port.
TEST(OwnTokenFile, OnlyTheBridgeThatMadeItGetsIt) {
  if (!isRoot()) GTEST_SKIP() << "the listener of another user is started as nobody: needs root";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ToolWorld world;
  RemoteAdapter real({}, {"--state-dir", world.state + "/kvo-serial-bridge"});
  std::string secret;
  std::getline(std::ifstream(world.tokenFile), secret);
  ASSERT_EQ(secret.size(), 32u);
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    ChildProcess catcher({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                          "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", world.catcher(), "--listen",
                          address});
    const auto port = catcher.firstLine();
    if (!port && address == "::1") continue;  // no IPv6 here
    ASSERT_TRUE(port) << catcher.errText();
    const std::string hostPort = (address == "::1" ? "[::1]" : address) + ":" + *port;
    const std::string says = "the access secret in " + world.tokenFile + " was not sent: the connection to " +
                             hostPort + " is held by a process of uid " + std::to_string(nobody->pw_uid) +
                             ", and the file belongs to uid 0";
    for (const auto& args : std::vector<std::vector<std::string>>{{"ports", "--host", hostPort},
                                                                  {"info", "-d", "/dev/ttyUSB0@" + hostPort}}) {
      SCOPED_TRACE(args[0]);
      const auto r = runProcess(world.argv(args));
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    EXPECT_EQ(catcher.closeStdin(), std::optional<int>(0));
    const std::string record = catcher.outText();
    // It was connected to, and given nothing at all: not even the request.
    EXPECT_NE(record.find("CONNECTION 2\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("DATA "), std::string::npos) << record;
    EXPECT_EQ(record.find(secret), std::string::npos) << record;
  }
  // The bridge that made the file gets its secret, without a word.
  const auto listed = runProcess(world.argv({"ports", "--host", real.bridge.host()}));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  EXPECT_NE(listed.out.find(real.adapter.device() + "\t10c4:ea60\tKVO0002\tEmulated adapter\n"), std::string::npos)
      << listed.out;
  const auto info = runProcess(world.argv({"info", "-d", real.name()}));
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.err, "");
  EXPECT_NE(info.out.find("APP VERSION:"), std::string::npos) << info.out;
}

// ---- Nothing in clear off this host ------------------------------------------------------------

// In network and mount namespaces of their own, 127.attacker.test resolves to 10.200.0.1, an
// address of the namespace's loopback interface that is no loopback address, where the catcher
// listens: a name that merely begins like one is judged by where it leads. Each run of the tool
// has a catcher of its own, whose record is whole once its standard input is closed.
class OffThisHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "network namespaces: needs root";
    for (const char* program : {"/usr/bin/unshare", "/usr/bin/nsenter"}) {
      if (!std::filesystem::exists(program)) GTEST_SKIP() << "no " << program;
    }
    writeText(hosts, "127.0.0.1 localhost\n::1 localhost\n10.200.0.1 127.attacker.test\n", 0644);
    // The bridge's own token file, as a bridge of this user would have made it.
    writeText(world.tokenFile, SECRET + "\n", 0600);
    start();
    if (!port.empty() || catcher->errText().find("Operation not permitted") == std::string::npos) return;
    GTEST_SKIP() << "no namespaces here: " << catcher->errText();
  }
  // A new catcher, in namespaces of its own; port is empty when it did not start.
  void start() {
    catcher.reset();
    catcher.emplace(std::vector<std::string>{"/usr/bin/unshare", "-n", "-m", "--propagation", "private",
                                             world.catcher(), "--setup-netns", "10.200.0.1", hosts, "--listen",
                                             "10.200.0.1"});
    port = catcher->firstLine().value_or("");
  }
  // The tool in the catcher's namespaces.
  ProcResult run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
    return runProcess(world.argv(args, extra, {"/usr/bin/nsenter", "-t", std::to_string(catcher->pid()), "-n", "-m"}));
  }
  // What the catcher recorded, all of it: it ends once it has told every connection.
  std::string caught() {
    EXPECT_EQ(catcher->closeStdin(), std::optional<int>(0)) << catcher->errText();
    return catcher->outText();
  }

  ToolWorld world;
  std::string hosts = world.dir.file("hosts");
  std::optional<ChildProcess> catcher;
  std::string port;
};

TEST_F(OffThisHost, NoSecretInClearUnlessTheNameSaysWs) {
  // The catcher's port is a new one each time: "PORT" in a case stands for it.
  const std::string attacker = "127.attacker.test:PORT";
  const std::string address = "10.200.0.1:PORT";
  const std::string token = "KVO_BRIDGE_TOKEN=" + SECRET;
  const std::string tlsHint = " sends it in clear, if that is really wanted";
  enum What { TLS_HELLO, PLAIN_REQUEST, NOTHING };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string knownFile;  // written with mode 0644 when not empty
    What sent;
    std::string says;
  };
  const auto withPort = [this](std::string text) {
    for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT", at)) text.replace(at, 4, port);
    return text;
  };
  const Case cases[] = {
      {"a bare address, KVO_BRIDGE_TOKEN", {"info", "-d", "/dev/x@" + address}, {token}, "", TLS_HELLO,
       "DEVICE@ws://" + address + tlsHint},
      {"a name that begins with 127., KVO_BRIDGE_TOKEN", {"info", "-d", "/dev/x@" + attacker}, {token}, "", TLS_HELLO,
       "DEVICE@ws://" + attacker + tlsHint},
      {"its listing, KVO_BRIDGE_TOKEN", {"ports", "--host", attacker}, {token}, "", TLS_HELLO,
       "DEVICE@ws://" + attacker + tlsHint},
      {"a name that begins with 127., the bridge's own token file", {"info", "-d", "/dev/x@" + attacker}, {}, "",
       PLAIN_REQUEST, ""},
      {"its listing, the bridge's own token file", {"ports", "--host", attacker}, {}, "", PLAIN_REQUEST, ""},
      {"a 0644 per-user file that pins it", {"info", "-d", "/dev/x@" + attacker}, {},
       attacker + " " + SECRET + " " + PIN, NOTHING, world.knownFile + " names " + attacker + " but cannot be trusted (its mode is 0644, not 0600)"},
      {"a 0644 per-user file that pins it, KVO_BRIDGE_TOKEN", {"info", "-d", "/dev/x@" + attacker}, {token},
       attacker + " - " + PIN, NOTHING,
       world.knownFile + " names " + attacker + " but cannot be trusted (its mode is 0644, not 0600)"},
      {"a 0644 per-user file that pins it, ws://", {"ports", "--host", "ws://" + address}, {token},
       address + " " + SECRET + " " + PIN, NOTHING,
       world.knownFile + " names " + address + " but cannot be trusted (its mode is 0644, not 0600)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (port.empty()) start();
    ASSERT_FALSE(port.empty()) << catcher->errText();
    std::filesystem::remove(world.knownFile);
    if (!c.knownFile.empty()) writeText(world.knownFile, withPort(c.knownFile) + "\n", 0644);
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(withPort(arg));
    const auto r = run(args, c.environment);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.err.find(SECRET), std::string::npos) << r.err;
    if (!c.says.empty()) {
      EXPECT_NE(r.err.find(withPort(c.says)), std::string::npos) << r.err;
    }
    const std::string record = caught();
    port.clear();
    EXPECT_NE(record.find("CONNECTION "), std::string::npos) << record;
    EXPECT_EQ(record.find(SECRET), std::string::npos) << record;
    switch (c.sent) {
      case TLS_HELLO:
        EXPECT_NE(record.find("DATA \\x16\\x03"), std::string::npos) << record;  // a TLS handshake record
        EXPECT_EQ(record.find("GET /"), std::string::npos) << record;
        break;
      case PLAIN_REQUEST:
        EXPECT_NE(record.find("DATA GET / HTTP/1.1\\x0D\\x0A"), std::string::npos) << record;
        break;
      case NOTHING:
        EXPECT_EQ(record.find("DATA "), std::string::npos) << record;
        break;
    }
  }
}

// ws:// sends the secret in clear as asked, and says so whatever -dbg says, in --json's result too.
TEST_F(OffThisHost, WsSendsItInClearAndWarns) {
  ASSERT_FALSE(port.empty()) << catcher->errText();
  const std::string address = "10.200.0.1:" + port;
  const std::string warning = "the access secret goes to " + address +
                              " (10.200.0.1) in clear text, as ws:// asks: whoever can see the network between reads "
                              "it; name the bridge DEVICE@wss://" + address + " to send it under TLS";
  const auto r = run({"info", "-d", "/dev/x@ws://" + address, "--json"}, {"KVO_BRIDGE_TOKEN=" + SECRET});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)" + defaultLayoutLine(warning)))) << r.err;
  EXPECT_EQ(count(r.err, warning), 1u) << r.err;
  const json result = resultOf(r.out);
  EXPECT_EQ(result.value("event", ""), "result") << r.out;
  EXPECT_EQ(result["security_warnings"], json::array({warning})) << r.out;
  // The catcher did get it: the case above would have seen it, had it been sent.
  EXPECT_NE(caught().find("GET /" + SECRET + " HTTP/1.1"), std::string::npos);
}

// ---- Warnings that always show ------------------------------------------------------------------

TEST(SecurityWarnings, ShowWhateverTheLogSays) {
  ToolWorld world;
  RemoteAdapter real({}, {"--state-dir", world.state + "/kvo-serial-bridge"});
  const auto clean = runProcess(world.argv({"info", "-d", real.name()}));
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.err, "");
  // A file others may read, which says nothing about this bridge: ignored, and said.
  writeText(world.knownFile, "elsewhere.lan:8765 " + SECRET + "\n", 0644);
  const std::string ignored = world.knownFile + " is ignored: its mode is 0644, not 0600";
  const std::string logFile = world.dir.file("tool.log");
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string err;  // a regular expression for the whole standard error stream
  };
  const Case cases[] = {
      {"the default threshold", {}, "^" + defaultLayoutLine(ignored) + "$"},
      {"-dbg CRITICAL", {"-dbg", "CRITICAL"}, "^" + defaultLayoutLine(ignored) + "$"},
      // The record itself reaches the standard error stream: once, in the layout asked for.
      {"-dbg WARNING", {"-dbg", "WARNING", "-dbgf", PLAIN_LOG},
       "^WARNING " + std::regex_replace(ignored, std::regex(R"([.()])"), R"(\$&)") + "\n$"},
      {"-dbgo FILE", {"-dbg", "WARNING", "-dbgo", logFile}, "^" + defaultLayoutLine(ignored) + "$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"info", "-d", real.name()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = runProcess(world.argv(args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, clean.out);  // the report is the same, byte for byte
    EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
  }
  EXPECT_NE(textOf(logFile).find(ignored), std::string::npos) << textOf(logFile);
  // A skipped line of a file that is used.
  writeText(world.knownFile, "broken\n", 0600);
  const auto skipped = runProcess(world.argv({"info", "-d", real.name()}));
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_TRUE(std::regex_search(
      skipped.err, std::regex("^" + defaultLayoutLine(world.knownFile +
                                                      " line 1 is skipped: not \"HOST:PORT SECRET [FINGERPRINT]\"") +
                              "$")))
      << skipped.err;
}

TEST(SecurityWarnings, InTheJsonResult) {
  ToolWorld world;
  RemoteAdapter real({}, {"--state-dir", world.state + "/kvo-serial-bridge"});
  std::string secret;
  std::getline(std::ifstream(world.tokenFile), secret);
  const auto none = runProcess(world.argv({"info", "-d", real.name(), "--json"}));
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(resultOf(none.out)["security_warnings"], json::array()) << none.out;
  // The secret in the port name, and a file that is ignored: both, once each, in order.
  writeText(world.knownFile, "elsewhere.lan:8765 -\n", 0640);
  const auto two = runProcess(world.argv({"info", "-d", real.name() + "/" + secret, "--json", "-dbg", "CRITICAL"}));
  EXPECT_EQ(two.status, 0) << two.err;
  const json expected = json::array({"the access secret in the port name can be read by other users of this host; use "
                                     "KVO_BRIDGE_TOKEN or --token-file",
                                     world.knownFile + " is ignored: its mode is 0640, not 0600"});
  EXPECT_EQ(resultOf(two.out)["security_warnings"], expected) << two.out;
  EXPECT_EQ(two.err.find(secret), std::string::npos) << two.err;
  EXPECT_EQ(count(two.err, "WARNING  ["), 2u) << two.err;
}

// A pin that cannot be recorded makes every connection a first use: the user hears it.
TEST(SecurityWarnings, APinThatCannotBeRecorded) {
  ToolWorld world;
  TempDir bridgeState;
  RemoteAdapter tls({}, {"--tls", "--state-dir", bridgeState.file("state")});
  std::string secret;
  std::getline(std::ifstream(bridgeState.file("state") + "/token"), secret);
  // The lock cannot be made (as in a read-only ~/.config, for a user the permissions stop).
  std::filesystem::create_directories(world.knownFile + ".lock");
  const auto r = runProcess(world.argv({"info", "-d", tls.adapter.device() + "@wss://" + tls.bridge.host()},
                                       {"KVO_BRIDGE_TOKEN=" + secret}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^WARNING  \\[[0-9 :,-]+\\]  the certificate of " +
                                                  tls.bridge.host() + " \\(SHA256:[0-9A-F:]+\\) is not recorded: "
                                                  "cannot lock " + world.knownFile + "\\.lock: Is a directory; "
                                                  "every connection to it is taken as a first use\n$")))
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(world.knownFile));
}

}  // namespace
}  // namespace kvo::test
