// The known-bridges file: its lines, the rewrite that records a fingerprint under the lock beside
// the file, and the checks that make the tool trust no file other users could read or change.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/kvo_bridge/known_bridges.hpp"
#include "common/kvo_bridge/tls.hpp"
#include "common/kvo_platform.hpp"
#include "support/temp_dir.hpp"

namespace kvo::bridge {
namespace {

const std::string PIN_A = "SHA256:" + [] {
  std::string text;
  for (int i = 0; i < 32; ++i) text += i ? ":AB" : "AB";
  return text;
}();
const std::string PIN_B = fingerprintText(Bytes(32, 0x01));

TEST(KnownBridgeLines, ReadAsHostSecretAndFingerprint) {
  struct Case {
    std::string line;
    std::string expected;  // "host|secret|fingerprint", "-" for none; "skip" or "bad: WHY"
  };
  const Case cases[] = {
      {"gw.lan:8765 Kq3-vN8_x2.Lw9~tR4zY", "gw.lan:8765|Kq3-vN8_x2.Lw9~tR4zY|-"},
      {"  [::1]:8765\t-\t" + PIN_A + "\r", "[::1]:8765|-|" + PIN_A},
      {"127.0.0.1:1 s " + PIN_B, "127.0.0.1:1|s|" + PIN_B},
      {"# gw.lan:8765 secret", "skip"},
      {"   ", "skip"},
      {"gw.lan:8765", "bad: not \"HOST:PORT SECRET [FINGERPRINT]\""},
      {"gw.lan:8765 s " + PIN_A + " more", "bad: not \"HOST:PORT SECRET [FINGERPRINT]\""},
      {"gw.lan s", "bad: \"gw.lan\" is not HOST:PORT"},
      {"gw.lan:8765/x s", "bad: \"gw.lan:8765/x\" is not HOST:PORT"},
      {"gw.lan:8765 s sha256:ab", "bad: the fingerprint is not SHA256: and 32 hexadecimal pairs"},
      {"gw.lan:8765 s " + PIN_A.substr(0, PIN_A.size() - 3), "bad: the fingerprint is not SHA256: and 32 hexadecimal pairs"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto entry = parseKnownBridgeLine(c.line, why);
    std::string got = "skip";
    if (entry) {
      got = entry->hostPort + "|" + entry->secret.value_or("-") + "|" + entry->fingerprint.value_or("-");
    } else if (!why.empty()) {
      got = "bad: " + why;
    }
    EXPECT_EQ(got, c.expected) << c.line;
  }
}

TEST(KnownBridgeLines, RecordingSetsOneLineAndKeepsTheRest) {
  const std::string text = "# bridges\ngw.lan:8765 secret-of-gw-lan\nlab:1 - " + PIN_B + "\n";
  EXPECT_EQ(withFingerprint(text, "gw.lan:8765", PIN_A),
            "# bridges\ngw.lan:8765 secret-of-gw-lan " + PIN_A + "\nlab:1 - " + PIN_B + "\n");
  EXPECT_EQ(withFingerprint(text, "new:2", PIN_A), text + "new:2 - " + PIN_A + "\n");
  EXPECT_EQ(withFingerprint("", "new:2", PIN_A), "new:2 - " + PIN_A + "\n");
  // A last line without its line end gets one; the entry is not taken for another host's.
  EXPECT_EQ(withFingerprint("lab:1 -", "lab:10", PIN_A), "lab:1 -\nlab:10 - " + PIN_A + "\n");
}

TEST(Fingerprints, TextAsOpensslShowsIt) {
  EXPECT_EQ(fingerprintText(Bytes{0x0A, 0xFF, 0x10}), "SHA256:0A:FF:10");
  EXPECT_TRUE(isFingerprintText(PIN_A));
  EXPECT_TRUE(isFingerprintText(PIN_B));
  EXPECT_FALSE(isFingerprintText("SHA1:" + PIN_A.substr(7)));
}

// An environment variable set (or removed, for nullptr) while the object lives.
class EnvironmentValue {
 public:
  EnvironmentValue(const char* name, const char* value) : _name(name) {
    if (const char* old = std::getenv(name)) _saved = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvironmentValue() {
    if (_saved) ::setenv(_name, _saved->c_str(), 1);
    else ::unsetenv(_name);
  }
  EnvironmentValue(const EnvironmentValue&) = delete;
  EnvironmentValue& operator=(const EnvironmentValue&) = delete;

 private:
  const char* _name;
  std::optional<std::string> _saved;
};

// The file lies in the user's settings directory: $XDG_CONFIG_HOME when it is absolute, else
// ~/.config; nowhere without either.
TEST(KnownBridgesPath, FollowsTheUsersSettingsDirectory) {
  struct Case {
    const char* xdgConfigHome;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/config", "/home/ada", "/srv/config/kvo_open_thread/bridges"},
      {nullptr, "/home/ada", "/home/ada/.config/kvo_open_thread/bridges"},
      {"", "/home/ada", "/home/ada/.config/kvo_open_thread/bridges"},
      {"relative/config", "/home/ada", "/home/ada/.config/kvo_open_thread/bridges"},
      {"/srv/config", nullptr, "/srv/config/kvo_open_thread/bridges"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    const EnvironmentValue config("XDG_CONFIG_HOME", c.xdgConfigHome);
    const EnvironmentValue home("HOME", c.home);
    EXPECT_EQ(knownBridgesPath(), c.expected)
        << "XDG_CONFIG_HOME=" << (c.xdgConfigHome ? c.xdgConfigHome : "(unset)")
        << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

// The file under a configuration directory of the test's own.
class KnownBridgesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) _saved = old;
    ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    path = dir.file("config") + "/kvo_open_thread/bridges";
  }
  void TearDown() override {
    if (_saved) ::setenv("XDG_CONFIG_HOME", _saved->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  void writeFile(const std::string& text, mode_t mode) {
    std::filesystem::create_directories(dir.file("config") + "/kvo_open_thread");
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  }
  mode_t modeOf() {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  test::TempDir dir;
  std::string path;

 private:
  std::optional<std::string> _saved;
};

TEST_F(KnownBridgesFile, UsedOnlyWhenNobodyElseMayUseIt) {
  struct Case {
    mode_t mode;
    bool used;
  };
  const Case cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0602, false}, {0620, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    writeFile("gw.lan:8765 secret-of-gw-lan " + PIN_A + "\n", c.mode);
    const KnownBridges known = readKnownBridges();
    EXPECT_EQ(known.trust, c.used ? KnownBridges::Trust::TRUSTED : KnownBridges::Trust::UNTRUSTED);
    char modeText[8];
    std::snprintf(modeText, sizeof modeText, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(known.problem, c.used ? "" : std::string("its mode is ") + modeText + ", not 0600");
    EXPECT_EQ(known.ignoredText(), path + " is ignored: " + known.problem);
    const KnownBridge* entry = known.find("gw.lan:8765");
    ASSERT_NE(entry, nullptr);
    // An untrusted file only says which hosts it names: its secret and its pin are never used.
    EXPECT_EQ(entry->fingerprint, c.used ? std::optional<std::string>(PIN_A) : std::nullopt);
    EXPECT_EQ(entry->secret, c.used ? std::optional<std::string>("secret-of-gw-lan") : std::nullopt);
    // Nothing is recorded in a file that is not trusted.
    std::string why;
    EXPECT_EQ(recordFingerprint("other:1", PIN_B, why), c.used);
  }
}

TEST_F(KnownBridgesFile, OneThatCannotBeReadNamesNoHost) {
  // A directory in the file's place, then a file past the size limit.
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), 0700);
  KnownBridges known = readKnownBridges();
  EXPECT_EQ(known.trust, KnownBridges::Trust::UNREADABLE);
  EXPECT_EQ(known.problem, "Is a directory");
  EXPECT_TRUE(known.entries.empty());
  std::filesystem::remove(path);
  writeFile(std::string(KNOWN_BRIDGES_MAX + 1, '#'), 0600);
  known = readKnownBridges();
  EXPECT_EQ(known.trust, KnownBridges::Trust::UNREADABLE);
  EXPECT_EQ(known.problem, "larger than 65536 bytes");
}

TEST_F(KnownBridgesFile, FirstRecordMakesAPrivateFile) {
  KnownBridges known = readKnownBridges();
  EXPECT_EQ(known.trust, KnownBridges::Trust::ABSENT);  // no file: nothing to say
  EXPECT_EQ(known.problem, "");
  std::string why;
  ASSERT_TRUE(recordFingerprint("gw.lan:8765", PIN_A, why)) << why;
  EXPECT_EQ(modeOf(), 0600u);
  known = readKnownBridges();
  ASSERT_EQ(known.trust, KnownBridges::Trust::TRUSTED) << known.problem;
  const KnownBridge* entry = known.find("gw.lan:8765");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->secret, std::nullopt);
  EXPECT_EQ(entry->fingerprint, PIN_A);
  // The lock beside it is the user's only, too.
  struct stat st {};
  ASSERT_EQ(::stat(knownBridgesLockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(knownBridgesLockPath(), path + ".lock");
}

TEST_F(KnownBridgesFile, MalformedLinesAreNamedAndSkipped) {
  writeFile("broken\ngw.lan:8765 s " + PIN_A + "\n", 0600);
  const KnownBridges known = readKnownBridges();
  ASSERT_NE(known.find("gw.lan:8765"), nullptr);
  EXPECT_EQ(known.skipped,
            std::vector<std::string>{path + " line 1 is skipped: not \"HOST:PORT SECRET [FINGERPRINT]\""});
}

// First connections to eight bridges at the same moment: each reads, changes and renames the file
// under the lock, so none writes back a text without the others' lines. Each thread takes the lock
// through a descriptor of its own, as eight processes would.
TEST_F(KnownBridgesFile, EightRecordingsAtOnceAllLand) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(path);
    std::atomic<int> ready{0};
    std::atomic<int> recorded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < 8) std::this_thread::yield();
        std::string why;
        if (recordFingerprint("bridge" + std::to_string(i) + ":8765", PIN_A, why)) ++recorded;
        else ADD_FAILURE() << why;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(recorded, 8);
    const KnownBridges known = readKnownBridges();
    ASSERT_EQ(known.trust, KnownBridges::Trust::TRUSTED) << known.problem;
    EXPECT_EQ(known.entries.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      const KnownBridge* entry = known.find("bridge" + std::to_string(i) + ":8765");
      ASSERT_NE(entry, nullptr) << i;
      EXPECT_EQ(entry->fingerprint, PIN_A);
    }
  }
}

// The same with eight processes, each starting when all are there.
TEST_F(KnownBridgesFile, EightProcessesRecordingAtOnceAllLand) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(path);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        // Released together when the test closes its end.
        while (::read(go[0], &byte, 1) > 0) {
        }
        std::string why;
        ::_exit(recordFingerprint("bridge" + std::to_string(i) + ":8765", PIN_B, why) ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const KnownBridges known = readKnownBridges();
    ASSERT_EQ(known.trust, KnownBridges::Trust::TRUSTED) << known.problem;
    EXPECT_EQ(known.entries.size(), 8u);
  }
}

TEST_F(KnownBridgesFile, ALockIsHeldByOneDescriptorAtATime) {
  int error = 0;
  auto held = platform::lockFile(knownBridgesLockPath(), std::chrono::milliseconds(0), error);
  ASSERT_TRUE(held) << error;
  // Another descriptor of this process cannot take it while it is held: it gives up at the deadline.
  EXPECT_FALSE(platform::lockFile(knownBridgesLockPath(), std::chrono::milliseconds(50), error));
  EXPECT_EQ(error, ETIMEDOUT);
  held.reset();
  EXPECT_TRUE(platform::lockFile(knownBridgesLockPath(), std::chrono::milliseconds(0), error)) << error;
}

}  // namespace
}  // namespace kvo::bridge
