// info against the adapter emulator on a pseudo-terminal: the real binary, exact standard output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/console_text.hpp"
#include "support/process.hpp"

namespace kvo::test {
namespace {

// The version text as the emulator sends it, like OpenThread: with the zero byte that ends a
// Spinel string. The report shows the bytes as they came.
const std::string NCP = std::string("KVO-OT-RCP/1.2.3; EFR32MG24; Dec  1 2026 10:00:00") + '\0';
const std::string HEAD = step("Openning port", "OK") + "\n\tFIRMWARE:\n\t\tSPINEL:          \t4.3\n" +
                         "\t\tNCP:             \t" + NCP + "\n";
const std::string FIXED = "\t\tBUILD DATETIME: \t2023-11-14T22:13:20\n"
                          "\t\tAPP VERSION: \t\t01.02.03.04\n"
                          "\t\tBOOTLOADER VERSION: \t02.03.00.03\n"
                          "\t\tSE VERSION:       \t00.05.00.01\n";
const std::string WINDOW = "\t\tIMAGE MIN:       \t00040000\n"
                           "\t\tIMAGE MAX:       \t00080000\n"
                           "\t\tPAGE SIZE:       \t00002000\n";
const std::string KEY = "\t\tCRC32 KEY UPDATE:\ta5a55a5a\n"
                        "\t\tUSER DATA:\t\tVALID\n"
                        "\t\tUSER DATA PIN:\tVALID\n";
const std::string HARDWARE = "\n\tHARDWARE:\n\t\tCHIP UUID: \t0123456789abcdef\n";
const std::string UNLOCKED = "\t\tLOCK: \t\tUNLOCKED\n";
const std::string NAMES = "\t\tFAMILY: \tEFR32MG24\n\t\tCHIP: \t\tEFR32MG24A020F1536IM40\n";
const std::string CLOSE = step("Close port", "OK");

class InfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }
};

TEST_F(InfoTest, ReportsByAdapter) {
  struct Case {
    const char* name;
    std::vector<std::string> emu;
    std::string body;
  };
  const Case cases[] = {
      {"full record", {}, FIXED + WINDOW + KEY + HARDWARE + UNLOCKED + NAMES},
      {"29 bytes", {"--record-length", "29"}, FIXED + HARDWARE + UNLOCKED},
      {"39 bytes", {"--record-length", "39"}, FIXED + WINDOW + HARDWARE + UNLOCKED},
      {"41 bytes", {"--record-length", "41"}, FIXED + WINDOW + HARDWARE + UNLOCKED + NAMES},
      {"28 bytes: no record", {"--record-length", "28"}, ""},
      {"lock 3", {"--lock", "3"}, FIXED + WINDOW + KEY + HARDWARE + "\t\tLOCK: \t\tFULL_LOCKED\n" + NAMES},
      {"lock 4", {"--lock", "4"}, FIXED + WINDOW + KEY + HARDWARE + "\t\tLOCK:UNKNOWN\n" + NAMES},
      {"unknown chip", {"--chip", "42"}, FIXED + WINDOW + KEY + HARDWARE + UNLOCKED + "\t\tFAMILY: \tEFR32MG24\n"},
      {"unknown family", {"--family", "9"}, FIXED + WINDOW + KEY + HARDWARE + UNLOCKED},
      {"pin flag only", {"--flags", "2"},
       FIXED + WINDOW + "\t\tCRC32 KEY UPDATE:\ta5a55a5a\n\t\tUSER DATA PIN:\tVALID\n" + HARDWARE + UNLOCKED + NAMES},
      {"epoch and odd versions", {"--build-time", "0", "--sdk-version", "0xFF000001", "--record-length", "29"},
       "\t\tBUILD DATETIME: \t1970-01-01T00:00:00\n\t\tAPP VERSION: \t\t255.00.00.01\n"
       "\t\tBOOTLOADER VERSION: \t02.03.00.03\n\t\tSE VERSION:       \t00.05.00.01\n" +
           HARDWARE + UNLOCKED},
      {"build time beyond the calendar", {"--build-time", "0xFFFFFFFFFFFFFFFF", "--record-length", "29"},
       "\t\tBUILD DATETIME: \t18446744073709551615 (not a valid date)\n\t\tAPP VERSION: \t\t01.02.03.04\n"
       "\t\tBOOTLOADER VERSION: \t02.03.00.03\n\t\tSE VERSION:       \t00.05.00.01\n" +
           HARDWARE + UNLOCKED},
      {"generic co-processor", {"--generic"}, "\t\tGeneric Thread adapter\n"},
  };
  for (const auto& c : cases) {
    PtyAdapter adapter(c.emu);
    const auto r = runTool({"info", "-d", adapter.device()});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, HEAD + c.body + CLOSE) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(InfoTest, AdapterThatDoesNotAnswerFails) {
  struct Case {
    const char* name;
    std::vector<std::string> emu;
    std::vector<std::string> tool;
  };
  const Case cases[] = {
      {"silent adapter", {"--silent"}, {}},
      {"wrong line speed", {}, {"-b", "9600"}},
  };
  for (const auto& c : cases) {
    PtyAdapter adapter(c.emu);
    std::vector<std::string> args{"info", "-d", adapter.device()};
    args.insert(args.end(), c.tool.begin(), c.tool.end());
    const auto r = runTool(args, std::chrono::seconds(10));
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST_F(InfoTest, MissingDeviceLogsConnectFailure) {
  const auto r = runTool({"info", "-d", "/dev/kvo-no-such-device", "-dbgf", "%(levelname)s %(message)s"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("CRITICAL Connect port fail\n"), std::string::npos) << r.err;
}

// The local line asks the driver for low latency (USB-serial bridges delay every answer by their
// latency timer otherwise). A pseudo-terminal has no such setting: the DEBUG record says so and the
// run goes on.
TEST_F(InfoTest, LowLatencyRequestIsRecorded) {
  PtyAdapter adapter;
  const auto r = runTool({"info", "-d", adapter.device(), "-dbg", "DEBUG", "-dbgf", "%(levelname)s %(message)s"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string record =
      "DEBUG low latency on " + adapter.device() + ": not supported (Inappropriate ioctl for device)\n";
  EXPECT_NE(r.err.find(record), std::string::npos) << r.err;
}

TEST_F(InfoTest, TwoRunsOneAfterTheOtherBothSucceed) {
  PtyAdapter adapter;
  for (int i = 0; i < 2; ++i) {
    const auto r = runTool({"info", "-d", adapter.device()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(InfoTest, EmulatorStopsWhenItsInputCloses) {
  PtyAdapter adapter;
  EXPECT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
}

TEST_F(InfoTest, EmulatorStopsOnSigterm) {
  PtyAdapter adapter;
  EXPECT_EQ(adapter.process().stop(SIGTERM), std::optional<int>(0));
}

// The processor time a process has used so far (user and system), in clock ticks.
long processorTicks(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which stands in parentheses and may hold spaces: the
  // third field (state) first, the 14th and 15th (user and system time) last.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stol(field);
  }
  return ticks;
}

// An idle adapter takes no processor time, with wire timing too: the emulator sleeps on its line
// until a request comes, and keeps its exact answer time by spinning only for the last stretch of
// an answer. A spin on the line between requests took a share of a core from every test beside it.
TEST_F(InfoTest, AnIdleEmulatorSleepsOnItsLine) {
  PtyAdapter adapter({"--wire-time"});
  const auto r = runTool({"info", "-d", adapter.device()});
  ASSERT_EQ(r.status, 0) << r.err;
  const int pid = adapter.process().pid();
  const long before = processorTicks(pid);
  // Two seconds of wall time: a deadline on output that never comes.
  EXPECT_FALSE(adapter.process().waitForOutput("never printed", std::chrono::seconds(2)));
  const long used = processorTicks(pid) - before;
  EXPECT_LE(used, sysconf(_SC_CLK_TCK) / 10) << "clock ticks used in 2 s without a request";
}

}  // namespace
}  // namespace kvo::test

namespace kvo::test {
namespace {

// A failure that no layer reports by a result still ends in a clear message and status 255.
TEST_F(InfoTest, AdapterUnpluggedMidwayEndsWithAPortFailure) {
  PtyAdapter adapter({"--vanish-after", "2"});
  const auto r = runTool({"info", "-d", adapter.device(), "-dbgf", "%(levelname)s %(message)s"},
                         std::chrono::seconds(10));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, step("Openning port", "OK"));
  // The next read or the next write finds the line gone, whichever comes first.
  const bool read = r.err.find("CRITICAL Port failure: Read\n") != std::string::npos;
  const std::string operation = read ? "Read" : "Write";
  EXPECT_NE(r.err.find("CRITICAL Port failure: " + operation + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kvo_open_thread: Port failure: " + operation + " (" + adapter.device() + ": "),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace kvo::test
