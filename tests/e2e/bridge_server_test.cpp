// The serial bridge server as a network service on a shared host: tried on loopback as an
// attacker and as a careless client would. It must not crash, must open only the devices it
// serves, must keep strangers and web pages out, must report a failed device as a failure, and
// must keep every queue bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "common/kvo_bridge/protocol.hpp"
#include "support/bridge_on_loopback.hpp"
#include "support/idle_crowd.hpp"
#include "support/package_writer.hpp"
#include "support/process.hpp"
#include "support/pty_pair.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_test_client.hpp"

namespace kvo::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string OPENED = R"({"response": "open", "done": true})";
const std::string WRITTEN = R"({"response": "write", "done": true})";
const std::string CLOSED = R"({"response": "close", "done": true})";

std::string refused(const std::string& action, const std::string& why) {
  return bridge::refusal(action, why);
}

// A client past its handshake (by default with the secret of the tests' bridges).
std::unique_ptr<WsTestClient> admittedClient(const BridgeOnLoopback& bridge,
                                             const std::optional<std::string>& target = std::nullopt) {
  auto client = std::make_unique<WsTestClient>(bridge.host());
  EXPECT_EQ(client->handshake(target), 101) << client->refusalText();
  return client;
}

// The answer to one request.
std::optional<std::string> ask(WsTestClient& client, const std::string& request) {
  if (!client.send(request)) return std::nullopt;
  return client.receiveResponse();
}

// Resident memory of a process, in MiB.
[[maybe_unused]] std::optional<double> residentMiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return std::nullopt;
}

// After an attack: the bridge still serves a new client and holds less than 64 MiB. Under the
// sanitizers memory is theirs to count, so only the service is checked there.
void expectAliveAndSmall(BridgeOnLoopback& bridge) {
  auto client = std::make_unique<WsTestClient>(bridge.host());
  // The attack's connections may still be on their way out: admitted within a deadline.
  const auto until = Clock::now() + seconds(10);
  int status = client->handshake();
  while (status != 101 && Clock::now() < until) {
    client = std::make_unique<WsTestClient>(bridge.host());
    status = client->handshake();
  }
  ASSERT_EQ(status, 101) << client->refusalText();
  ASSERT_TRUE(client->send(bridge::infoRequest()));
  const auto info = client->receive();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->rfind(R"({"info": [)", 0), 0u) << *info;
#if !defined(KVO_SANITIZED_BUILD)
  const auto memory = residentMiB(bridge.process().pid());
  ASSERT_TRUE(memory.has_value());
  ::testing::Test::RecordProperty("bridge_resident_kib", static_cast<int>(*memory * 1024));
  EXPECT_LT(*memory, 64.0);
#endif
}

// ---- No crash ---------------------------------------------------------------------------------

// A client that goes away while its device's input streams to it, in each way a client can go:
// the bridge lives on, and another client is served.
TEST(BridgeServerEnds, AClientEndingWhileInputStreamsLeavesTheOthersServed) {
  struct Row {
    const char* how;
    void (*end)(WsTestClient&);
  };
  const Row rows[] = {
      {"closing handshake", [](WsTestClient& c) { c.startClose(); }},
      {"message over the size cap", [](WsTestClient& c) { c.send(std::string(5000, ' ')); }},
      {"TCP connection dropped", [](WsTestClient& c) { c.drop(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    PtyPair streaming, other;
    BridgeOnLoopback bridge({"--device", streaming.device(), "--device", other.device(), "--max-message", "4096"});
    auto first = admittedClient(bridge);
    ASSERT_EQ(ask(*first, bridge::openRequest(streaming.device(), 115200, false, false)), OPENED);
    std::jthread adapter([&] { streaming.flood(4 << 20, milliseconds(300)); });
    const auto input = first->receive();
    ASSERT_TRUE(input.has_value()) << bridge.process().errText();
    EXPECT_EQ(input->rfind(R"({"action": "input")", 0), 0u) << *input;
    row.end(*first);
    auto second = admittedClient(bridge);
    EXPECT_EQ(ask(*second, bridge::openRequest(other.device(), 115200, false, false)), OPENED);
    EXPECT_EQ(ask(*second, bridge::writeRequest(other.device(), Bytes{1, 2, 3})), WRITTEN);
    EXPECT_EQ(other.drain(milliseconds(200)), 3u);
    adapter.join();
    EXPECT_EQ(bridge.process().stop(SIGTERM), std::optional<int>(0)) << bridge.process().errText();
  }
}

// ---- Only the devices it serves -----------------------------------------------------------------

TEST(BridgeServerDevices, OnlyServedDevicesAreOpened) {
  TempDir dir;
  PtyPair served, stranger;
  const std::string link = dir.file("by-id-link");
  std::filesystem::create_symlink(served.device(), link);
  const std::string regular = dir.write("notes.txt", Bytes{'x'});
  const std::string gone = dir.file("unplugged");
  BridgeOnLoopback bridge({"--device", served.device(), "--device", gone});
  const std::string notServed = "not a device this bridge serves";
  struct Row {
    std::string name;
    std::string answer;
  };
  const Row rows[] = {
      {served.device(), OPENED},
      {link, OPENED},
      {"/dev/./" + served.device().substr(5), OPENED},
      {stranger.device(), refused("open", notServed)},
      {regular, refused("open", notServed)},
      {"/dev/tty", refused("open", notServed)},
      {"/dev/ptmx", refused("open", notServed)},
      {"/no/such/path", refused("open", notServed)},
      {gone, refused("open", "no such device")},
  };
  auto client = admittedClient(bridge);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ask(*client, bridge::openRequest(row.name, 115200, false, false)), row.answer);
    EXPECT_EQ(ask(*client, bridge::closeRequest(row.name)), CLOSED);
  }
  // Writes to a device the client has not opened go nowhere.
  EXPECT_EQ(ask(*client, bridge::writeRequest(stranger.device(), Bytes{1})), refused("write", "device not open"));
  EXPECT_EQ(stranger.drain(milliseconds(100)), 0u);
}

// A client is shown what it may open and nothing else: with --device exactly those devices (with
// the USB data a record gives them), without it the listed ports.
TEST(BridgeServerDevices, TheListingIsExactlyWhatIsServed) {
  TempDir dir;
  PtyPair first, second;
  const std::string link = dir.file("by-id-link");
  std::filesystem::create_symlink(second.device(), link);
  const std::string recorded = first.device() + ",0x10C4,0xEA60,KVO0001,Emulated adapter";
  struct Row {
    const char* how;
    std::vector<std::string> options;
    PortListing listed;
  };
  const Row rows[] = {
      {"served devices",
       {"--no-system-ports", "--port-record", recorded, "--port-record", "/dev/other,0x1,0x2,X,Other", "--device",
        first.device(), "--device", link},
       {{first.device(), 0x10C4, 0xEA60, "KVO0001", "Emulated adapter"}, {link, 0, 0, "-", ""}}},
      {"listed ports", {"--no-system-ports", "--port-record", recorded},
       {{first.device(), 0x10C4, 0xEA60, "KVO0001", "Emulated adapter"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    BridgeOnLoopback bridge(row.options);
    auto client = admittedClient(bridge);
    ASSERT_TRUE(client->send(bridge::infoRequest()));
    const auto answer = client->receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(bridge::decodeInfoAnswer(*answer), std::optional<PortListing>(row.listed)) << *answer;
  }
}

TEST(BridgeServerDevices, ALinkIsFollowedAtEachOpen) {
  TempDir dir;
  PtyPair before, after;
  const std::string link = dir.file("adapter");
  std::filesystem::create_symlink(before.device(), link);
  BridgeOnLoopback bridge({"--device", link});
  auto client = admittedClient(bridge);
  ASSERT_EQ(ask(*client, bridge::openRequest(link, 115200, false, false)), OPENED);
  ASSERT_EQ(ask(*client, bridge::closeRequest(link)), CLOSED);
  // The adapter re-enumerated under another device; its link moved with it.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(after.device(), link);
  ASSERT_EQ(ask(*client, bridge::openRequest(link, 115200, false, false)), OPENED);
  EXPECT_EQ(ask(*client, bridge::writeRequest(link, Bytes{7, 8})), WRITTEN);
  EXPECT_EQ(after.drain(milliseconds(200)), 2u);
  EXPECT_EQ(before.drain(milliseconds(50)), 0u);
}

TEST(BridgeServerDevices, LineSettingsComeBackWhenTheClientIsDone) {
  const std::pair<const char*, bool> ways[] = {{"close request", true}, {"connection dropped", false}};
  for (const auto& [how, byRequest] : ways) {
    SCOPED_TRACE(how);
    PtyPair pty;
    termios original{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &original), 0);
    ASSERT_NE(original.c_lflag & ICANON, 0u);
    BridgeOnLoopback bridge({"--device", pty.device()});
    auto client = admittedClient(bridge);
    ASSERT_EQ(ask(*client, bridge::openRequest(pty.device(), 460800, false, true)), OPENED);
    termios opened{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &opened), 0);
    EXPECT_EQ(opened.c_lflag & ICANON, 0u);
    if (byRequest) {
      ASSERT_EQ(ask(*client, bridge::closeRequest(pty.device())), CLOSED);
    } else {
      client->drop();
      // The bridge has let the device go once another client can open it.
      auto next = admittedClient(bridge);
      const auto until = Clock::now() + seconds(5);
      std::optional<std::string> answer;
      while ((answer = ask(*next, bridge::openRequest(pty.device(), 9600, false, false))) != OPENED &&
             Clock::now() < until) {
      }
      ASSERT_EQ(answer, OPENED);
      ASSERT_EQ(ask(*next, bridge::closeRequest(pty.device())), CLOSED);
    }
    termios restored{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &restored), 0);
    EXPECT_EQ(restored.c_iflag, original.c_iflag);
    EXPECT_EQ(restored.c_oflag, original.c_oflag);
    EXPECT_EQ(restored.c_cflag, original.c_cflag);
    EXPECT_EQ(restored.c_lflag, original.c_lflag);
    EXPECT_EQ(::cfgetispeed(&restored), ::cfgetispeed(&original));
  }
}

// ---- The door -----------------------------------------------------------------------------------

class BridgeServerDoor : public ::testing::Test {
 protected:
  std::string secretFile(const std::string& secret, mode_t mode = 0600, const std::string& name = "token") {
    const std::string path = dir.file(name);
    std::ofstream(path) << secret << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  TempDir dir;
  const std::string secret = "Kq3-vN8_x2.Lw9~tR4zY";
};

TEST_F(BridgeServerDoor, HandshakesAreCheckedBeforeAnythingElse) {
  struct Row {
    const char* who;
    std::vector<std::string> bridge;
    std::optional<std::string> target;  // none: the secret the bridge made
    std::optional<std::string> origin;
    int status;
  };
  const std::string token = secretFile(secret);
  const Row rows[] = {
      {"the tool: no Origin", {}, std::nullopt, std::nullopt, 101},
      {"no secret for a bridge with its defaults", {}, "/", std::nullopt, 401},
      {"a web page", {}, std::nullopt, "http://attacker.example", 403},
      {"a web page allowed", {"--allow-origin", "https://desk.example"}, std::nullopt, "https://desk.example", 101},
      {"another web page", {"--allow-origin", "https://desk.example"}, std::nullopt, "https://desk.example.evil", 403},
      {"no secret", {"--token-file", token}, "/", std::nullopt, 401},
      {"a wrong secret", {"--token-file", token}, "/Kq3-vN8_x2.Lw9~tR4zZ", std::nullopt, 401},
      {"the secret and more", {"--token-file", token}, "/" + secret + "x", std::nullopt, 401},
      {"the secret", {"--token-file", token}, "/" + secret, std::nullopt, 101},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.who);
    BridgeOnLoopback bridge(row.bridge);
    WsTestClient client(bridge.host());
    EXPECT_EQ(client.handshake(row.target, row.origin), row.status) << client.refusalText();
    if (row.status == 401) {
      EXPECT_EQ(client.refusalText(), "access secret missing or wrong\n");
      EXPECT_TRUE(bridge.process().waitForError("refused 127.0.0.1:")) << bridge.process().errText();
    }
    EXPECT_EQ(bridge.process().stop(SIGTERM), std::optional<int>(0));
  }
}

// Nobody but the owner may change a secret file, and only its group may read it besides (the
// users of serial devices, or a service manager's credential with an access list, shown 0440).
TEST_F(BridgeServerDoor, ASecretFileOthersCanReadOrChangeStopsTheStart) {
  struct Row {
    std::string file;
    std::string says;  // empty: the bridge starts
  };
  const Row rows[] = {
      {secretFile(secret, 0600, "own"), ""},
      {secretFile(secret, 0640, "group"), ""},
      {secretFile(secret, 0440, "credential"), ""},
      {secretFile(secret, 0644, "shared"), "can be read by others (chmod 640 it)"},
      {secretFile(secret, 0602, "writable"), "can be changed by group or others (chmod 640 it)"},
      {secretFile(secret, 0660, "group-writable"), "can be changed by group or others (chmod 640 it)"},
      {secretFile("short", 0600, "short"), "must be 16 to 256 of"},
      {dir.file("missing"), "No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    if (row.says.empty()) {
      BridgeOnLoopback bridge({"--token-file", row.file});
      EXPECT_EQ(WsTestClient(bridge.host()).handshake("/" + secret), 101);
      EXPECT_EQ(bridge.process().stop(SIGTERM), std::optional<int>(0));
      continue;
    }
    const auto r = runProcess({bridgePath(), "--port", "0", "--token-file", row.file}, seconds(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  }
}

// Without --token-file the bridge makes a secret at its first start and keeps it: readable by the
// users who may open serial devices anyway, and by nobody else.
TEST_F(BridgeServerDoor, ABridgeWithItsDefaultsMakesASecretOnceAndRequiresIt) {
  const std::string state = dir.file("state");
  std::string made;
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first start" : "second start");
    BridgeOnLoopback bridge({"--state-dir", state, "--log-level", "INFO"});
    std::ifstream file(state + "/token");
    std::string secretMade;
    ASSERT_TRUE(std::getline(file, secretMade));
    EXPECT_EQ(secretMade.size(), 32u);
    if (first) made = secretMade;
    EXPECT_EQ(secretMade, made);
    struct stat st {};
    ASSERT_EQ(::stat((state + "/token").c_str(), &st), 0);
    const bool serialGroup = ::getgrnam("dialout") != nullptr;
    EXPECT_EQ(st.st_mode & 0777, serialGroup ? 0640u : 0600u);
    if (serialGroup) {
      EXPECT_EQ(st.st_gid, ::getgrnam("dialout")->gr_gid);
    }
    EXPECT_EQ(WsTestClient(bridge.host()).handshake("/"), 401);
    EXPECT_EQ(WsTestClient(bridge.host()).handshake("/" + made), 101);
    EXPECT_EQ(bridge.process().stop(SIGTERM), std::optional<int>(0));
    const std::string log = bridge.process().errText();
    EXPECT_EQ(log.find(made), std::string::npos) << log;
    EXPECT_EQ(log.find("made a new access secret in " + state + "/token") != std::string::npos, first) << log;
    EXPECT_NE(log.find("clients give the access secret in " + state + "/token"), std::string::npos) << log;
  }
}

// The tool takes the secret from the port name (which other users can read: it says so), the
// environment or a file, and never shows it.
TEST_F(BridgeServerDoor, TheToolFindsTheSecretOffItsCommandLineAndNeverLogsIt) {
  RemoteAdapter world({}, {"--token-file", secretFile(secret)});
  const std::string noState = dir.file("no-state");  // the tests' shared bridge secret is not looked at
  std::filesystem::create_directory(noState);
  const std::string own = secretFile(secret, 0600, "own");
  const std::string shared = secretFile(secret, 0644, "shared");
  const std::string unauthorized = "(401 Unauthorized: access secret missing or wrong)";
  struct Row {
    const char* how;
    std::vector<std::string> environment;
    std::string portSuffix;
    std::vector<std::string> options;
    int status;
    std::string says;
  };
  const Row rows[] = {
      {"in the port name", {}, "/" + secret, {}, 0,
       "WARNING the access secret in the port name can be read by other users of this host"},
      {"in KVO_BRIDGE_TOKEN", {"KVO_BRIDGE_TOKEN=" + secret}, "", {}, 0, ""},
      {"in --token-file", {}, "", {"--token-file", own}, 0, ""},
      {"the port name's first", {"KVO_BRIDGE_TOKEN=not-the-secret-at-all"}, "/" + secret, {}, 0, ""},
      {"a wrong one", {}, "/not-the-secret-at-all", {}, 255, unauthorized},
      {"none", {}, "", {}, 255, unauthorized},
      {"KVO_BRIDGE_TOKEN malformed", {"KVO_BRIDGE_TOKEN=short"}, "", {}, 255,
       "ERROR the access secret in KVO_BRIDGE_TOKEN is not used: not 16 to 256 of"},
      {"--token-file others can read", {}, "", {"--token-file", shared}, 255,
       "ERROR the access secret in " + shared + " is not used: " + shared + " can be read by others"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "KVO_BRIDGE_TOKEN", "XDG_STATE_HOME=" + noState};
    argv.insert(argv.end(), row.environment.begin(), row.environment.end());
    argv.insert(argv.end(), {toolPath(), "info", "-d", world.name() + row.portSuffix});
    argv.insert(argv.end(), row.options.begin(), row.options.end());
    argv.insert(argv.end(), {"-dbg", "DEBUG", "-dbgf", "%(levelname)s %(message)s"});
    const auto r = runProcess(argv);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-the-secret-at-all"), std::string::npos) << r.err;
    if (!row.says.empty()) {
      EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
    if (!row.portSuffix.empty()) {
      EXPECT_NE(r.err.find(world.bridge.host() + "/***"), std::string::npos) << r.err;
    }
  }
}

// A process that leads a session whose controlling terminal is the given pseudo-terminal, as a
// login's shell would; it ends with the object.
class SessionOnTerminal {
 public:
  explicit SessionOnTerminal(const std::string& device) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    _pid = ::fork();
    if (_pid == 0) {
      // Only calls that are safe in the child of a threaded process.
      ::setsid();
      // A session leader without a terminal takes the first terminal it opens without O_NOCTTY.
      const int fd = ::open(device.c_str(), O_RDWR);
      const char controls = fd >= 0 && ::tcgetsid(fd) == ::getsid(0) ? 1 : 0;
      [[maybe_unused]] const auto written = ::write(ready[1], &controls, 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    if (_pid > 0 && ::read(ready[0], &_controls, 1) != 1) _controls = 0;
    ::close(ready[0]);
  }
  ~SessionOnTerminal() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  bool controls() const { return _controls == 1; }

 private:
  pid_t _pid = -1;
  char _controls = 0;
};

// A served name that comes to lead to a terminal some session controls (a login's) is refused
// before the bridge changes anything on it; a pseudo-terminal no session controls is served.
TEST_F(BridgeServerDoor, ATerminalOfASessionIsNeverServed) {
  PtyPair free, controlled;
  const SessionOnTerminal login(controlled.device());
  ASSERT_TRUE(login.controls()) << "no session took " << controlled.device() << " as its terminal";
  termios before{};
  ASSERT_EQ(::tcgetattr(controlled.slave(), &before), 0);
  const std::string link = dir.file("adapter");
  std::filesystem::create_symlink(free.device(), link);
  BridgeOnLoopback bridge({"--device", link, "--device", controlled.device()});
  auto client = admittedClient(bridge);
  EXPECT_EQ(ask(*client, bridge::openRequest(link, 115200, false, false)), OPENED);
  EXPECT_EQ(ask(*client, bridge::closeRequest(link)), CLOSED);
  struct Row {
    const char* how;
    std::string name;
  };
  const Row rows[] = {{"served by its own name", controlled.device()}, {"through a link repointed at it", link}};
  std::filesystem::remove(link);
  std::filesystem::create_symlink(controlled.device(), link);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    EXPECT_EQ(ask(*client, bridge::openRequest(row.name, 115200, false, false)),
              refused("open", "a terminal in use by a session"));
    EXPECT_EQ(ask(*client, bridge::writeRequest(row.name, Bytes{'x'})), refused("write", "device not open"));
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(controlled.slave(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
}

// Where /proc hides other users' processes (mounted with hidepid=, as systemd's ProtectProc= does)
// a bridge run as another user than the session's cannot see that session: it refuses every
// terminal rather than serve one it cannot vouch for. Both terminals are open to all, as a
// careless mode would leave them; the bridge runs as nobody in a mount namespace of its own.
TEST_F(BridgeServerDoor, ATerminalIsRefusedWhereOtherUsersSessionsAreHidden) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a /proc of its own and run the bridge as nobody";
  if (runProcess({"/usr/bin/unshare", "--mount", "/bin/true"}, seconds(10)).status != 0) {
    GTEST_SKIP() << "unshare --mount is not permitted here";
  }
  PtyPair unused, controlled;
  const SessionOnTerminal login(controlled.device());
  ASSERT_TRUE(login.controls()) << "no session took " << controlled.device() << " as its terminal";
  for (const std::string& device : {unused.device(), controlled.device()}) ::chmod(device.c_str(), 0666);
  const std::string token = secretFile(secret);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(token.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // $1: "hidden" mounts /proc with hidepid=invisible first; the bridge's command follows.
  const std::string asNobody =
      "if [ \"$1\" = hidden ]; then mount -t proc -o hidepid=invisible proc /proc || exit 3; fi; shift; "
      "exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- \"$@\"";
  const std::string hiddenWhy = "cannot tell whether a session uses this terminal: /proc hides other users' processes";
  struct Row {
    const char* proc;
    std::string device;
    std::string answer;
  };
  const Row rows[] = {
      {"all", unused.device(), OPENED},
      {"all", controlled.device(), refused("open", "a terminal in use by a session")},
      {"hidden", unused.device(), refused("open", hiddenWhy)},
      {"hidden", controlled.device(), refused("open", hiddenWhy)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.proc) + " " + row.device);
    ChildProcess bridge({"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c", asNobody, "sh", row.proc, bridgePath(),
                         "--port", "0", "--token-file", token, "--device", row.device});
    const auto host = bridge.firstLine();
    ASSERT_TRUE(host) << bridge.errText();
    WsTestClient client(*host);
    ASSERT_EQ(client.handshake("/" + secret), 101) << client.refusalText();
    EXPECT_EQ(ask(client, bridge::openRequest(row.device, 115200, false, false)), row.answer);
    EXPECT_EQ(bridge.stop(SIGTERM), std::optional<int>(0));
  }
}

TEST_F(BridgeServerDoor, ATakenOverClientIsToldAndClosed) {
  PtyPair pty;
  BridgeOnLoopback bridge({"--device", pty.device()});
  auto holder = admittedClient(bridge);
  auto taker = admittedClient(bridge);
  ASSERT_EQ(ask(*holder, bridge::openRequest(pty.device(), 115200, false, false)), OPENED);
  EXPECT_EQ(ask(*taker, bridge::openRequest(pty.device(), 115200, false, false)),
            refused("open", "another client holds the device"));
  // A takeover whose open fails leaves the holder its device and its session.
  EXPECT_EQ(ask(*taker, bridge::openRequest(pty.device(), 12345, true, false)),
            refused("open", "unsupported speed 12345"));
  EXPECT_EQ(ask(*holder, bridge::writeRequest(pty.device(), Bytes{4})), WRITTEN);
  EXPECT_EQ(pty.drain(milliseconds(200)), 1u);
  EXPECT_EQ(ask(*taker, bridge::openRequest(pty.device(), 115200, true, false)), OPENED);
  EXPECT_EQ(holder->receive(), std::nullopt);
  EXPECT_TRUE(holder->closed());
  EXPECT_EQ(holder->closeReason(), "device " + pty.device() + " taken over by another client");
  EXPECT_EQ(ask(*taker, bridge::writeRequest(pty.device(), Bytes{5})), WRITTEN);
  EXPECT_EQ(pty.drain(milliseconds(200)), 1u);
}

// ---- Crowds at the door -------------------------------------------------------------------------

// Idle connections crowd the door, each made again as soon as the bridge ends it: from the client's
// own address, as any local user can, or from a thousand others. A client with the secret still
// gets in, in plain text and with TLS alike: the bridge makes room by dropping the connections
// that got least far, never one that is getting on with its handshake.
struct CrowdCase {
  const char* name;
  bool tls;
  std::size_t sockets;    // idle connections at once
  std::size_t addresses;  // the peers they come from; 0: the client's own 127.0.0.1
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class BridgeServerCrowd : public ::testing::TestWithParam<CrowdCase> {};

TEST_P(BridgeServerCrowd, AClientWithTheSecretGetsIn) {
  const CrowdCase& c = GetParam();
  TempDir dir;
  const std::string secret = "Kq3-vN8_x2.Lw9~tR4zY";
  std::ofstream(dir.file("token")) << secret << "\n";
  ::chmod(dir.file("token").c_str(), 0600);
  // Records of each dropped connection would only fill the pipe the test reads the log from.
  std::vector<std::string> options = {"--token-file", dir.file("token"), "--log-level", "WARNING"};
  if (c.tls) options.insert(options.end(), {"--tls", "--state-dir", dir.file("state")});
  BridgeOnLoopback bridge(options);
  IdleCrowd crowd(bridge.host(), c.sockets,
                  c.addresses ? loopbackSources(c.addresses) : std::vector<std::string>{"127.0.0.1"});
  constexpr int ATTEMPTS = 20;
  int admitted = 0;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const int status = c.tls ? tlsHandshake(bridge.host(), seconds(20), "/" + secret)
                             : WsTestClient(bridge.host(), seconds(20)).handshake("/" + secret, std::nullopt, seconds(20));
    admitted += status == 101;
  }
  EXPECT_GE(admitted, ATTEMPTS - 1) << "of " << ATTEMPTS;
  ::testing::Test::RecordProperty("admitted", admitted);
  // The crowd was there all along: the bridge kept dropping its connections.
  EXPECT_GT(crowd.connections(), c.sockets);
}

const CrowdCase CROWDS[] = {
    {"Plain50FromItsOwnAddress", false, 50, 0},
    {"Tls50FromItsOwnAddress", true, 50, 0},
    {"Plain128FromAThousandAddresses", false, 128, 1000},
    {"Tls128FromAThousandAddresses", true, 128, 1000},
};
INSTANTIATE_TEST_SUITE_P(Door, BridgeServerCrowd, ::testing::ValuesIn(CROWDS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Limits -------------------------------------------------------------------------------------

TEST(BridgeServerLimits, ClientsPastTheCapAreRefusedAtOnce) {
  BridgeOnLoopback bridge({"--max-clients", "2"});
  auto a = admittedClient(bridge);
  auto b = admittedClient(bridge);
  WsTestClient third(bridge.host());
  EXPECT_EQ(third.handshake(), 503);
  EXPECT_EQ(third.refusalText(), "too many clients (2)\n");
  a->startClose();
  EXPECT_EQ(a->receive(), std::nullopt);
  expectAliveAndSmall(bridge);
}

// Idle sockets cannot keep a client out: a peer's oldest connection that sent nothing makes room
// for its newest, and one that sends no request in time is dropped. The client with the secret
// comes from the same address as the sockets, as any local user's would.
TEST(BridgeServerLimits, IdleConnectionsCannotKeepAClientOut) {
  for (const int held : {16, 100}) {
    SCOPED_TRACE(std::to_string(held) + " idle sockets");
    BridgeOnLoopback bridge({"--log-level", "INFO"});
    std::vector<std::unique_ptr<WsTestClient>> idle;
    for (int i = 0; i < held; ++i) idle.push_back(std::make_unique<WsTestClient>(bridge.host()));
    WsTestClient newcomer(bridge.host());
    EXPECT_EQ(newcomer.handshake(), 101) << newcomer.refusalText();
    // Every idle socket is let go: dropped for a newer one, or for sending nothing in time.
    for (auto& socket : idle) EXPECT_TRUE(socket->endedByPeer(seconds(20)));
    ASSERT_TRUE(bridge.process().waitForError("dropped for a newer connection")) << bridge.process().errText();
    ASSERT_TRUE(bridge.process().waitForError("ended in its handshake: handshake: ")) << bridge.process().errText();
    idle.clear();
    expectAliveAndSmall(bridge);
    // The records of many such connections are summarised, not one per connection.
    const std::string log = bridge.process().errText();
    std::size_t lines = 0;
    for (std::size_t at = log.find("ended in its handshake"); at != std::string::npos;
         at = log.find("ended in its handshake", at + 1)) {
      ++lines;
    }
    EXPECT_LT(lines, static_cast<std::size_t>(held)) << log;
  }
}

TEST(BridgeServerLimits, AcceptFailuresBackOffInsteadOfSpinning) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
#if defined(KVO_SANITIZED_BUILD)
  // Out of descriptors, the sanitizers' own checks fail (they open /proc files) and report errors
  // of their own.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // Few descriptors: the clients' sessions exhaust them and accept fails.
  ChildProcess bridge({"/usr/bin/prlimit", "--nofile=24", "--", bridgePath(), "--port", "0", "--max-clients", "100"});
  const auto host = bridge.firstLine();
  ASSERT_TRUE(host.has_value()) << bridge.errText();
  std::vector<std::unique_ptr<WsTestClient>> pending;
  for (int i = 0; i < 30; ++i) {
    pending.push_back(std::make_unique<WsTestClient>(*host));
    pending.back()->handshake(std::nullopt, std::nullopt, milliseconds(300));
  }
  // Each failure is logged with the pause before the next try, and the pause grows.
  ASSERT_TRUE(bridge.waitForError("; next try in 400 ms\n")) << bridge.errText();
  const std::string log = bridge.errText();
  const auto first = log.find("; next try in 100 ms\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("; next try in 200 ms\n", first), std::string::npos) << log;
  EXPECT_EQ(log.find("; next try in 100 ms\n", first + 1), std::string::npos) << log;
  // With the descriptors back, clients are accepted again.
  pending.clear();
  const auto until = Clock::now() + seconds(10);
  int status = 0;
  while (status != 101 && Clock::now() < until) status = WsTestClient(*host).handshake();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(bridge.stop(SIGTERM), std::optional<int>(0));
}

// The limit starts at a frame's first byte, whether payload came or not.
TEST(BridgeServerLimits, AMessageMustArriveWholeInTime) {
  // A masked text frame announcing 100 bytes.
  const std::string head{'\x81', static_cast<char>(0x80 | 100), 0, 0, 0, 0};
  const std::pair<const char*, std::string> rows[] = {
      {"the header and one byte of payload", head + "{"},
      {"the header alone", head},
      {"one byte of the header", head.substr(0, 1)},
  };
  for (const auto& [how, bytes] : rows) {
    SCOPED_TRACE(how);
    BridgeOnLoopback bridge({"--message-time-limit-ms", "300"});
    auto slow = admittedClient(bridge);
    ASSERT_TRUE(slow->sendRaw(bytes));
    EXPECT_EQ(slow->receive(seconds(20)), std::nullopt);
    EXPECT_TRUE(slow->closed());
    EXPECT_TRUE(bridge.process().waitForError("a message did not arrive whole within 300 ms"))
        << bridge.process().errText();
    expectAliveAndSmall(bridge);
  }
}

// A message held open with fragments that carry nothing, and pings or pongs between them, is held
// to the same limit: it runs from the first data frame's header until the message is whole.
TEST(BridgeServerLimits, AFragmentedMessageMustArriveWholeInTime) {
  constexpr int LIMIT_MS = 1000;
  // A client's frame: masked, with a key of zeros (the payload goes as it is).
  const auto frame = [](char first, const std::string& payload) {
    return std::string{first, static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0} + payload;
  };
  const std::string textBegins = frame('\x01', ""), more = frame('\x00', "");  // FIN clear
  const std::string ping = frame('\x89', "?"), pong = frame('\x8A', "");
  const struct {
    const char* how;
    std::string first;
    std::vector<std::string> then;
  } rows[] = {
      {"an empty first fragment, then pings and empty fragments", textBegins, {ping, more}},
      {"an empty first fragment, then pongs and empty fragments", textBegins, {pong, more}},
      {"a first fragment with payload, then pings and empty fragments", frame('\x01', "{"), {ping, more}},
      {"a ping and the first fragment in one piece, then pings", ping + textBegins, {ping}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.how);
    BridgeOnLoopback bridge({"--message-time-limit-ms", std::to_string(LIMIT_MS)});
    auto client = admittedClient(bridge);
    const auto ended = client->keepSendingUntilEnded(row.first, row.then, milliseconds(50), milliseconds(3 * LIMIT_MS));
    ASSERT_TRUE(ended.has_value()) << "still open after " << 3 * LIMIT_MS << " ms";
    EXPECT_GE(ended->count(), LIMIT_MS);
    EXPECT_TRUE(bridge.process().waitForError("a message did not arrive whole within 1000 ms"))
        << bridge.process().errText();
    expectAliveAndSmall(bridge);
  }
}

// The door's records (refusals, connections ended in their handshake) are capped for all peers
// together, not only per peer: a thousand peers, each ending one connection at the door, leave a
// bounded log, and summary lines count every record left out.
TEST(BridgeServerLimits, AThousandPeersLeaveABoundedLog) {
  constexpr std::size_t PEERS = 1000;
  constexpr double RECORDS_PER_SECOND = 20;  // the bridge's cap
  BridgeOnLoopback bridge({"--log-level", "INFO"});
  const auto began = Clock::now();
  for (const auto& source : loopbackSources(PEERS)) {
    const int socket = connectFrom(source, bridge.host());
    ASSERT_GE(socket, 0) << source;
    ::close(socket);
  }
  // Each connection is either a record of its own or counted in a summary line.
  const std::regex alike(R"(\((\d+) more like it from )"), summary(R"(left out (\d+) more records of connections at the door)");
  std::size_t written = 0, leftOut = 0;
  const auto count = [&](const std::string& log) {
    written = leftOut = 0;
    std::istringstream lines(log);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" ended in its handshake: ") != std::string::npos) {
        ++written;
        if (std::regex_search(line, match, alike)) leftOut += std::stoul(match[1]);
      } else if (std::regex_search(line, match, summary)) {
        leftOut += std::stoul(match[1]);
      }
    }
    return written + leftOut >= PEERS;
  };
  ASSERT_TRUE(bridge.process().waitForErrorWhere(count, seconds(60)))
      << written << " written, " << leftOut << " left out: " << bridge.process().errText();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_EQ(written + leftOut, PEERS);
  EXPECT_LE(static_cast<double>(written), RECORDS_PER_SECOND * (std::ceil(elapsed) + 1)) << elapsed << " s";
  expectAliveAndSmall(bridge);
}

TEST(BridgeServerLimits, WritesToAStalledDeviceAreBounded) {
  PtyPair stalled;  // nobody reads what the bridge writes to it
  BridgeOnLoopback bridge({"--device", stalled.device()});
  auto client = admittedClient(bridge);
  ASSERT_EQ(ask(*client, bridge::openRequest(stalled.device(), 115200, false, false)), OPENED);
  const std::string big = bridge::writeRequest(stalled.device(), Bytes(200000, 0xAA));
  ASSERT_LT(big.size(), bridge::BRIDGE_MESSAGE_MAX);
  // Pipelined without reading: the bridge refuses what the device cannot take, then stops reading
  // the client; the send that does not go through stays pending.
  int sent = 0;
  while (sent < 400 && client->trySend(big, seconds(2))) ++sent;
  EXPECT_LT(sent, 400);
  EXPECT_GT(sent, 2);
  // The first write waits on the device; the others are refused behind it, in request order.
  std::jthread adapter([&] { stalled.drain(milliseconds(500)); });
  EXPECT_EQ(client->receiveResponse(seconds(10)), WRITTEN);
  EXPECT_EQ(client->receiveResponse(seconds(10)), refused("write", "too many bytes waiting for the device"));
  adapter.join();
  client->drop();
  expectAliveAndSmall(bridge);
}

TEST(BridgeServerLimits, InputForAClientThatDoesNotReadWaitsInTheDevice) {
  PtyPair pty;
  BridgeOnLoopback bridge({"--device", pty.device()});
  auto client = admittedClient(bridge);
  ASSERT_EQ(ask(*client, bridge::openRequest(pty.device(), 115200, false, false)), OPENED);
  const std::size_t offered = 40u << 20;
  const std::size_t taken = pty.flood(offered, milliseconds(1000));
  EXPECT_LT(taken, offered);
  expectAliveAndSmall(bridge);
  client->drop();
}

TEST(BridgeServerLimits, AnswersComeInRequestOrder) {
  PtyPair pty;
  BridgeOnLoopback bridge({"--device", pty.device()});
  auto client = admittedClient(bridge);
  ASSERT_EQ(ask(*client, bridge::openRequest(pty.device(), 115200, false, false)), OPENED);
  // The write waits for the device to take 100000 bytes; the info request behind it does not.
  ASSERT_TRUE(client->send(bridge::writeRequest(pty.device(), Bytes(100000, 0x55))));
  ASSERT_TRUE(client->send(bridge::infoRequest()));
  std::jthread adapter([&] { pty.drain(milliseconds(500)); });
  EXPECT_EQ(client->receiveResponse(), WRITTEN);
  const auto info = client->receive();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->rfind(R"({"info": )", 0), 0u) << *info;
  adapter.join();
}

// ---- Failures and reasons -----------------------------------------------------------------------

TEST(BridgeServerReasons, RefusalsSayWhyAndTheLogShowsClientTextEscaped) {
  BridgeOnLoopback bridge({"--no-system-ports"});
  auto client = admittedClient(bridge);
  const std::string forged = "/dev/x\nERROR forged record\x1b[2J";
  EXPECT_EQ(ask(*client, bridge::openRequest(forged, 115200, false, false)),
            refused("open", "not a device this bridge serves"));
  EXPECT_EQ(ask(*client, "[1, 2]"), refused("error", "request is not a JSON object"));
  EXPECT_EQ(ask(*client, R"({"action": "format"})"), refused("format", "unknown action"));
  client->startClose();
  EXPECT_EQ(client->receive(), std::nullopt);
  ASSERT_TRUE(bridge.process().waitForError("ended: closed by the client")) << bridge.process().errText();
  const std::string log = bridge.process().errText();
  EXPECT_NE(log.find("connection from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("open of /dev/x\\nERROR forged record\\x1b[2J for 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nERROR forged"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST(BridgeServerReasons, TheToolLogsTheBridgesReason) {
  BridgeOnLoopback bridge({"--no-system-ports"});
  const auto r = runTool({"info", "-d", "/etc/hostname@" + bridge.host(), "-dbgf", "%(levelname)s %(message)s"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "ERROR send_ws_request (/etc/hostname, " + bridge.host() +
                       "):refused by the bridge: not a device this bridge serves\nCRITICAL Connect port fail\n"
                       "ERROR Cannot open /etc/hostname@" + bridge.host() +
                       ": refused by the bridge: not a device this bridge serves\n");
}

TEST(BridgeServerReasons, HelpListsTheFaultsApart) {
  const auto r = runProcess({bridgePath(), "--help"}, seconds(10));
  EXPECT_EQ(r.status, 0);
  const auto faults = r.out.find("\nfaults, for testing clients (never on a bridge in service):\n");
  ASSERT_NE(faults, std::string::npos) << r.out;
  for (const char* option : {"--omit-done", "--drop-after-writes", "--answer-delay-ms", "--not-json-at-write",
                             "--huge-at-write"}) {
    EXPECT_GT(r.out.find(option), faults) << option;
  }
  for (const char* option : {"--device", "--token-file", "--allow-origin", "--max-clients"}) {
    EXPECT_LT(r.out.find(option), faults) << option;
  }
}

}  // namespace
}  // namespace kvo::test
