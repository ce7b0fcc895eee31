// The known-bridges file: its lines, the rewrite that records a fingerprint, and the checks that
// make the tool ignore a file other users could read or change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "common/kvo_serialport/bridge_tls.hpp"
#include "common/kvo_serialport/known_bridges.hpp"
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
    std::string warning;
    const auto entry = findKnownBridge("gw.lan:8765", warning);
    EXPECT_EQ(entry.has_value(), c.used);
    char modeText[8];
    std::snprintf(modeText, sizeof modeText, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(warning, c.used ? "" : path + " is ignored: its mode is " + modeText + ", not 0600");
    if (entry) {
      EXPECT_EQ(entry->fingerprint, PIN_A);
    }
    // Nothing is recorded in a file that is not trusted.
    std::string why;
    EXPECT_EQ(recordFingerprint("other:1", PIN_B, why), c.used);
  }
}

TEST_F(KnownBridgesFile, FirstRecordMakesAPrivateFile) {
  std::string warning;
  EXPECT_FALSE(findKnownBridge("gw.lan:8765", warning));
  EXPECT_EQ(warning, "");  // no file: nothing to say
  std::string why;
  ASSERT_TRUE(recordFingerprint("gw.lan:8765", PIN_A, why)) << why;
  EXPECT_EQ(modeOf(), 0600u);
  const auto entry = findKnownBridge("gw.lan:8765", warning);
  ASSERT_TRUE(entry) << warning;
  EXPECT_EQ(entry->secret, std::nullopt);
  EXPECT_EQ(entry->fingerprint, PIN_A);
}

TEST_F(KnownBridgesFile, MalformedLinesAreNamedAndSkipped) {
  writeFile("broken\ngw.lan:8765 s " + PIN_A + "\n", 0600);
  std::string warning;
  const auto entry = findKnownBridge("gw.lan:8765", warning);
  ASSERT_TRUE(entry);
  EXPECT_EQ(warning, path + " line 1 is skipped: not \"HOST:PORT SECRET [FINGERPRINT]\"");
}

}  // namespace
}  // namespace kvo::bridge
