// What the serial bridge trusts: the files it takes its secret and its TLS pair from, only while
// they are its own (its user's or root's, named directly, in a state directory nobody else may
// change), and the TLS it speaks and the tool's client speaks: 1.3, or 1.2 with forward-secret
// AEAD suites only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/bridge_on_loopback.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

using std::chrono::seconds;

const std::string SECRET = "Kq3-vN8_x2.Lw9~tR4zY";
const std::vector<std::string> AS_NOBODY = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                            "--"};

// A file holding text, of this mode, owned by uid:gid (-1: unchanged).
std::string plant(const std::string& path, const std::string& text, mode_t mode, uid_t uid = static_cast<uid_t>(-1),
                  gid_t gid = static_cast<gid_t>(-1)) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  if (::chown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << path;
  return path;
}

void chownTo(const std::string& path, uid_t uid, gid_t gid = static_cast<gid_t>(-1)) {
  if (::chown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << path;
}

// The state a bridge leaves at its first start with --tls: token, tls-key.pem, tls-cert.pem.
void firstStart(const std::string& state, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {bridgePath(), "--port", "0", "--tls", "--state-dir", state});
  ChildProcess bridge(argv);
  EXPECT_TRUE(bridge.firstLine()) << bridge.errText();
  EXPECT_EQ(bridge.stop(SIGTERM), std::optional<int>(0));
}

// One start of the bridge, as root unless told: whether it came up and where it took its secret
// from, or the whole of what it said when it refused to start.
struct FileCase {
  const char* what;
  // Prepares the files in dir (the state directory is dir/state); gives the bridge's options.
  std::function<std::vector<std::string>(const std::string& dir)> setUp;
  std::string says;  // "": it starts; otherwise its standard error stream, {dir} standing for dir
  std::string secretIn = "";  // when it starts: the file named in "clients give the access secret in"
  std::vector<std::string> environment = {};
  bool asNobody = false;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.what; }

std::string withDir(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size())) {
    text.replace(at, 5, dir);
  }
  return text;
}

class BridgeFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(BridgeFiles, OnlyItsOwnAreTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to nobody";
  const FileCase& c = GetParam();
  TempDir temp;
  const std::string dir = temp.file("d");
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  const std::vector<std::string> options = c.setUp(dir);
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "CREDENTIALS_DIRECTORY", "-u", "STATE_DIRECTORY"};
  for (const auto& variable : c.environment) argv.push_back(withDir(variable, dir));
  if (c.asNobody) argv.insert(argv.end(), AS_NOBODY.begin(), AS_NOBODY.end());
  argv.insert(argv.end(), {bridgePath(), "--port", "0"});
  argv.insert(argv.end(), options.begin(), options.end());
  if (!c.says.empty()) {
    const auto r = runProcess(argv, seconds(20));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, withDir(c.says, dir));
    return;
  }
  ChildProcess bridge(argv);
  ASSERT_TRUE(bridge.firstLine()) << bridge.errText();
  EXPECT_TRUE(bridge.waitForError("clients give the access secret in " + withDir(c.secretIn, dir) + "\n"))
      << bridge.errText();
  EXPECT_EQ(bridge.stop(SIGTERM), std::optional<int>(0));
}

const passwd& nobody() {
  static const passwd* user = ::getpwnam("nobody");
  if (!user) throw std::runtime_error("no user nobody");
  return *user;
}

gid_t serialGroup() {
  const group* dialout = ::getgrnam("dialout");
  return dialout ? dialout->gr_gid : static_cast<gid_t>(-1);
}

// A state directory of this mode, owned by root or by nobody.
std::string stateDir(const std::string& dir, mode_t mode, bool nobodys = false) {
  const std::string state = dir + "/state";
  std::filesystem::create_directory(state);
  ::chmod(state.c_str(), mode);
  if (nobodys) chownTo(state, nobody().pw_uid, nobody().pw_gid);
  return state;
}

const FileCase FILE_CASES[] = {
    // The state directory: nobody else may add or replace a file there.
    {"StateDirOpenToAll",
     [](const std::string& dir) { return std::vector<std::string>{"--state-dir", stateDir(dir, 01777)}; },
     "kvo_serial_bridge: the state directory {dir}/state can be changed by group or others (chmod 755 it)\n"},
    {"StateDirGroupWritable",
     [](const std::string& dir) { return std::vector<std::string>{"--state-dir", stateDir(dir, 0775)}; },
     "kvo_serial_bridge: the state directory {dir}/state can be changed by group or others (chmod 755 it)\n"},
    {"StateDirOfAnotherUser",
     [](const std::string& dir) { return std::vector<std::string>{"--state-dir", stateDir(dir, 0755, true)}; },
     "kvo_serial_bridge: the state directory {dir}/state belongs to another user\n"},
    {"StateDirOfAnotherUserWithTls",
     [](const std::string& dir) {
       return std::vector<std::string>{"--token-file", plant(dir + "/token", SECRET, 0600), "--tls", "--state-dir",
                                       stateDir(dir, 0755, true)};
     },
     "kvo_serial_bridge: the state directory {dir}/state belongs to another user\n"},
    // Files another user planted, with the modes the bridge gives its own.
    {"StateTokenOfAnotherUser",
     [](const std::string& dir) {
       plant(stateDir(dir, 0755) + "/token", SECRET, 0640, nobody().pw_uid, serialGroup());
       return std::vector<std::string>{"--state-dir", dir + "/state"};
     },
     "kvo_serial_bridge: {dir}/state/token belongs to another user\n"},
    {"StateTokenALink",
     [](const std::string& dir) {
       std::filesystem::create_symlink(plant(dir + "/elsewhere", SECRET, 0600), stateDir(dir, 0755) + "/token");
       return std::vector<std::string>{"--state-dir", dir + "/state"};
     },
     "kvo_serial_bridge: {dir}/state/token is a symbolic link (name the file itself)\n"},
    {"TlsKeyOfAnotherUser",
     [](const std::string& dir) {
       firstStart(stateDir(dir, 0755));
       chownTo(dir + "/state/tls-key.pem", nobody().pw_uid);
       return std::vector<std::string>{"--tls", "--state-dir", dir + "/state"};
     },
     "kvo_serial_bridge: the TLS key {dir}/state/tls-key.pem belongs to another user\n"},
    {"TlsKeyALink",
     [](const std::string& dir) {
       firstStart(stateDir(dir, 0755));
       std::filesystem::rename(dir + "/state/tls-key.pem", dir + "/key.pem");
       std::filesystem::create_symlink(dir + "/key.pem", dir + "/state/tls-key.pem");
       return std::vector<std::string>{"--tls", "--state-dir", dir + "/state"};
     },
     "kvo_serial_bridge: the TLS key {dir}/state/tls-key.pem is a symbolic link (name the file itself)\n"},
    {"TlsCertificateOfAnotherUser",
     [](const std::string& dir) {
       firstStart(stateDir(dir, 0755));
       chownTo(dir + "/state/tls-cert.pem", nobody().pw_uid);
       return std::vector<std::string>{"--tls", "--state-dir", dir + "/state"};
     },
     "kvo_serial_bridge: the TLS certificate {dir}/state/tls-cert.pem belongs to another user\n"},
    {"TlsCertificateWritableByOthers",
     [](const std::string& dir) {
       firstStart(stateDir(dir, 0755));
       ::chmod((dir + "/state/tls-cert.pem").c_str(), 0666);
       return std::vector<std::string>{"--tls", "--state-dir", dir + "/state"};
     },
     "kvo_serial_bridge: the TLS certificate {dir}/state/tls-cert.pem can be changed by group or others (chmod 644 "
     "it)\n"},
    {"GivenTokenFileOfAnotherUser",
     [](const std::string& dir) {
       return std::vector<std::string>{"--token-file",
                                       plant(dir + "/token", SECRET, 0640, nobody().pw_uid, serialGroup())};
     },
     "kvo_serial_bridge: {dir}/token belongs to another user\n"},
    {"GivenTlsKeyOfAnotherUser",
     [](const std::string& dir) {
       firstStart(stateDir(dir, 0755));
       std::filesystem::copy_file(dir + "/state/tls-key.pem", dir + "/key.pem");
       chownTo(dir + "/key.pem", nobody().pw_uid);
       return std::vector<std::string>{"--token-file", plant(dir + "/token", SECRET, 0600), "--tls", "--tls-cert",
                                       dir + "/state/tls-cert.pem", "--tls-key", dir + "/key.pem"};
     },
     "kvo_serial_bridge: the TLS key {dir}/key.pem belongs to another user\n"},
    {"CredentialOfAnotherUser",
     [](const std::string& dir) {
       std::filesystem::create_directory(dir + "/credentials");
       plant(dir + "/credentials/token", SECRET, 0440, nobody().pw_uid, nobody().pw_gid);
       return std::vector<std::string>{"--state-dir", stateDir(dir, 0755)};
     },
     "kvo_serial_bridge: {dir}/credentials/token belongs to another user\n", "",
     {"CREDENTIALS_DIRECTORY={dir}/credentials"}},
    // What the bridge made itself, what root gives it, and the unit's state directory of its user.
    {"ItsOwnFilesAtTheSecondStart",
     [](const std::string& dir) {
       firstStart(stateDir(dir, 0755));
       return std::vector<std::string>{"--tls", "--state-dir", dir + "/state"};
     },
     "", "{dir}/state/token"},
    {"ARootCredential",
     [](const std::string& dir) {
       std::filesystem::create_directory(dir + "/credentials");
       plant(dir + "/credentials/token", SECRET, 0440, 0, 0);
       return std::vector<std::string>{"--state-dir", stateDir(dir, 0755)};
     },
     "", "{dir}/credentials/token", {"CREDENTIALS_DIRECTORY={dir}/credentials"}},
    {"GivenPairOfRoot",
     [](const std::string& dir) {
       firstStart(stateDir(dir, 0755));
       std::filesystem::copy_file(dir + "/state/tls-key.pem", dir + "/key.pem");
       std::filesystem::copy_file(dir + "/state/tls-cert.pem", dir + "/cert.pem");
       return std::vector<std::string>{"--token-file", plant(dir + "/token", SECRET, 0600), "--tls", "--tls-cert",
                                       dir + "/cert.pem", "--tls-key", dir + "/key.pem"};
     },
     "", "{dir}/token"},
    {"AServiceUsersOwnStateDirAtBothStarts",
     [](const std::string& dir) {
       firstStart(stateDir(dir, 0755, true), AS_NOBODY);
       return std::vector<std::string>{"--tls", "--state-dir", dir + "/state"};
     },
     "", "{dir}/state/token", {}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, BridgeFiles, ::testing::ValuesIn(FILE_CASES),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- TLS suites --------------------------------------------------------------------------------

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;

// One TLS version and the suites offered in it (TLS 1.2 and below: a cipher list; 1.3: suites).
struct Suite {
  const char* name;
  int version;
  const char* suites;
  bool accepted;
  bool byTheTool;  // tried with the tool too (each of its failed connections takes seconds)
};

ContextPtr contextFor(const SSL_METHOD* method, const Suite& suite) {
  ContextPtr context(SSL_CTX_new(method));
  SSL_CTX_set_min_proto_version(context.get(), suite.version);
  SSL_CTX_set_max_proto_version(context.get(), suite.version);
  if (suite.version == TLS1_3_VERSION) {
    SSL_CTX_set_ciphersuites(context.get(), suite.suites);
  } else {
    SSL_CTX_set_cipher_list(context.get(), suite.suites);
  }
  return context;
}

// The suite the handshake on fd agreed, or "" when it failed.
std::string handshake(SSL_CTX* context, int fd, bool server) {
  SslPtr ssl(SSL_new(context));
  SSL_set_fd(ssl.get(), fd);
  const int done = server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
  ERR_clear_error();
  if (done != 1) return "";
  std::string name = SSL_get_cipher_name(ssl.get());
  SSL_shutdown(ssl.get());
  return name;
}

// A socket on 127.0.0.1: listening on any free port (bound) or connected to host "ADDR:PORT";
// reads and writes give up after 20 s.
int loopbackSocket(const std::string& connectTo, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connectTo.empty()) {
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::close(fd);
      return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
  }
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(connectTo.substr(connectTo.rfind(':') + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const Suite SUITES[] = {
    {"TLS 1.2 ECDHE-ECDSA-AES128-SHA (CBC)", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false, true},
    {"TLS 1.2 ECDHE-ECDSA-AES256-SHA (CBC)", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", false, false},
    {"TLS 1.2 ECDHE-ECDSA-AES128-SHA256 (CBC)", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false, true},
    {"TLS 1.2 ECDHE-ECDSA-AES256-SHA384 (CBC)", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false, true},
    {"TLS 1.2 ECDHE-ECDSA-AES128-GCM-SHA256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true, true},
    {"TLS 1.2 ECDHE-ECDSA-AES256-GCM-SHA384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true, false},
    {"TLS 1.2 ECDHE-ECDSA-CHACHA20-POLY1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true, true},
    {"TLS 1.3 TLS_AES_128_GCM_SHA256", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true, false},
    {"TLS 1.3 TLS_AES_256_GCM_SHA384", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true, true},
    {"TLS 1.3 TLS_CHACHA20_POLY1305_SHA256", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true, false},
    {"TLS 1.3 TLS_AES_128_CCM_SHA256", TLS1_3_VERSION, "TLS_AES_128_CCM_SHA256", false, false},
    {"TLS 1.1 ECDHE-ECDSA-AES128-SHA", TLS1_1_VERSION, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", false, true},
};

// The agreed suite's name, as OpenSSL gives it, is the one offered.
std::string expectedName(const Suite& suite) {
  const std::string offered = suite.suites;
  return suite.accepted ? offered.substr(0, offered.find(':')) : "";
}

// A client offering one suite at a time to a bridge with the pair it made.
TEST(BridgeTlsSuites, TheBridgeAcceptsOnlyAeadSuites) {
  TempDir state;
  BridgeOnLoopback bridge({"--tls", "--state-dir", state.file("state")});
  for (const Suite& suite : SUITES) {
    SCOPED_TRACE(suite.name);
    int unused = 0;
    const int fd = loopbackSocket(bridge.host(), unused);
    ASSERT_GE(fd, 0);
    const ContextPtr client = contextFor(TLS_client_method(), suite);
    EXPECT_EQ(handshake(client.get(), fd, false), expectedName(suite));
    ::close(fd);
  }
}

// The tool, asked for a bridge that offers one suite at a time: a server the test plays, with a
// pair a bridge made.
TEST(BridgeTlsSuites, TheToolAcceptsOnlyAeadSuites) {
  TempDir state, config;
  { BridgeOnLoopback maker({"--tls", "--state-dir", state.file("state")}); }
  for (const Suite& suite : SUITES) {
    if (!suite.byTheTool) continue;
    SCOPED_TRACE(suite.name);
    const ContextPtr server = contextFor(TLS_server_method(), suite);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server.get(), state.file("state/tls-cert.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server.get(), state.file("state/tls-key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    int port = 0;
    const int listening = loopbackSocket("", port);
    ASSERT_GE(listening, 0);
    std::string agreed = "no connection";
    std::thread serve([&] {
      pollfd waiting{listening, POLLIN, 0};
      if (::poll(&waiting, 1, 20000) != 1) return;
      const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      agreed = handshake(server.get(), fd, true);
      ::close(fd);
    });
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const auto r = runProcess({"/usr/bin/env", "XDG_CONFIG_HOME=" + config.file("config"), toolPath(), "info", "-d",
                               "/dev/ttyKVO0@wss://" + host},
                              seconds(30));
    serve.join();
    ::close(listening);
    EXPECT_EQ(agreed, expectedName(suite)) << r.err;
    EXPECT_EQ(r.status, 255) << r.err;  // past a handshake, the test's server answers no request
  }
}

}  // namespace
}  // namespace kvo::test
