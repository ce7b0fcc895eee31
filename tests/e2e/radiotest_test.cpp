// radiotest against the emulator: the Spinel request, the switch to the Serial API on the same
// port, the hold time, the modem mode's receive loop ended by SIGINT, and the refusals.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/usage_texts.hpp"
#include "support/console_text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// step() comes from the console text helper, so these expectations follow its layout of a progress
// line. The spelling "Openning" is part of the expected output and has to match the tool byte for
// byte.
const std::string OPEN = step("Openning port", "OK");
const std::string CLOSE = step("Close port", "OK");
// The port is opened, closed and opened again before the mode-specific part, so each successful
// run prints this prefix. The last "Close port" is left out because what comes before it depends
// on the mode and on how the run ends.
const std::string SPINEL_PHASE = OPEN + CLOSE + OPEN;

// What the tool sends before the radio test request: the reset and the vendor probe.
const Lines SPINEL_HELLO = {"spinel 80 01", "spinel 81 02 80 78"};
// Sent after the radio test request in the successful runs, where it is the last Spinel frame in
// the log.
const std::string SPINEL_SOFT_RESET = "spinel 81 03 83 78";
// The last byte of a Serial API frame is a checksum: FF XORed with every byte after the leading
// 01. Here FF ^ 03 ^ 00 ^ 08 = F4.
const std::string SAPI_SOFT_RESET = "sapi 01 03 00 08 F4";
// The second byte, 19 hex, counts the 25 bytes that follow it, checksum included. The channel is
// the 0B after 11, so another channel changes the checksum as well: 0F in its place turns the
// final 26 into 22.
const std::string MODEM_REQUEST_CH11 =
    "sapi 01 19 00 2B AB CD 00 00 11 0B 0F 0E 11 22 33 44 55 0F 77 88 99 AA BB CC DD EE 26";

// The value is written as the log shows it, in uppercase hex bytes separated by single spaces.
std::string radioRequest(const std::string& value) { return "spinel 81 03 87 78 " + value; }

// The data carries its own leading space, as in " 01 A2 3F"; with no data the line stays but is
// empty. The count is the running total of good frames, so a second notification in the same run
// ends with 2.
std::string rail(const std::string& index, int rssi, const std::string& data, int count) {
  return "Radio channelHoppingChannelIndex: " + index + "\nRadio rssi: " + std::to_string(rssi) + "\n" + data +
         "\nRadio rx ok: " + std::to_string(count) + "\n\n";
}

// The emulator writes the frames it receives to a log in the temporary directory, and the tests
// read that log back to check what the tool really sent. GoogleTest builds a new fixture for each
// test, so tests do not share a log, but the cases looped over inside one test do.
class RadiotestTest : public ::testing::Test {
 protected:
  std::string logPath() const { return dir.file("requests.log"); }
  // The list is taken by value because it is extended here. Start each emulator through this
  // function, otherwise requests() has no log to read.
  std::vector<std::string> emuArgs(std::vector<std::string> extra) const {
    extra.insert(extra.end(), {"--log-requests", logPath()});
    return extra;
  }
  // Yields one entry per log line in the order written. A log that does not exist gives an empty
  // list rather than an error, so an empty result alone does not show that logging worked.
  Lines requests() const {
    std::ifstream in(logPath());
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  TempDir dir;
};

TEST_F(RadiotestTest, NonModemModesSendTheRequestAndHoldThePort) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string request;
  };
  // The request value is mode, band, channel, power and then the duration in milliseconds as four
  // bytes, high byte first. For the defaults, 11 is 0B, 180 is B4 and 1000 is 00 00 03 E8.
  const Case cases[] = {
      {"defaults: PKG on 2P4GHZ, channel 11, power 180, 1000 ms", {}, "04 F9 0B B4 00 00 03 E8"},
      {"carrier on ZIGBEE, channel 26, power 0, no duration",
       {"-m", "CARRIER", "-fr", "ZIGBEE", "-c", "26", "-p", "0", "-t", "0"},
       "01 F5 1A 00 00 00 00 00"},
      {"PN9 on 2P4GHZ_COEX at the byte limits", {"-m", "PN9", "-fr", "2P4GHZ_COEX", "-c", "255", "-p", "255", "-t", "200"},
       "02 F7 FF FF 00 00 00 C8"},
      {"B10 on BLE_1MBPS", {"-m", "B10", "-fr", "BLE_1MBPS", "-t", "1"}, "03 FD 0B B4 00 00 00 01"},
  };
  for (const auto& c : cases) {
    // The cases share one log path, so the previous case's frames must be gone before the next
    // emulator starts.
    std::remove(logPath().c_str());
    PtyAdapter adapter(emuArgs({}));
    std::vector<std::string> args{"radiotest", "-d", adapter.device()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = runTool(args);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    // The second opening is matched by one more close, printed once the hold time has passed.
    EXPECT_EQ(r.out, SPINEL_PHASE + CLOSE) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    // Nothing goes out on the Serial API link outside the modem mode.
    EXPECT_EQ(requests(), concat(SPINEL_HELLO, {radioRequest(c.request), SPINEL_SOFT_RESET})) << c.name;
  }
}

// The modem mode runs until SIGINT; each case waits for its last expected line before sending it.
TEST_F(RadiotestTest, ModemReceiveLoopEndsOnSigint) {
  struct Case {
    const char* name;
    std::vector<std::string> emu;
    std::vector<std::string> tool;
    std::string body;  // between the Spinel phase and the last "Close port"
    Lines sapi;        // the Serial API frames the adapter received
  };
  // Both notifications carry the same frame; only the count differs, which shows that the total is
  // kept across frames.
  const std::string twoRails = rail("0xA", 196, " 01 A2 3F", 1) + rail("0xA", 196, " 01 A2 3F", 2);
  // Good and failed frames are counted separately: after an unknown notification the next good one
  // is still number 1. A frame with a bad checksum touches neither printed count. NAK and CAN each
  // make the request appear twice in the log.
  const Case cases[] = {
      {"two notifications", {"--sapi-notify", "rail,rail"}, {}, twoRails, {MODEM_REQUEST_CH11, SAPI_SOFT_RESET}},
      {"unknown notification counts as a failure", {"--sapi-notify", "unknown,rail"}, {},
       "Unknown notification\nRadio rx fail: 1\n\n" + rail("0xA", 196, " 01 A2 3F", 1),
       {MODEM_REQUEST_CH11, SAPI_SOFT_RESET}},
      {"damaged frame prints nothing", {"--sapi-notify", "badsum,rail"}, {}, rail("0xA", 196, " 01 A2 3F", 1),
       {MODEM_REQUEST_CH11, SAPI_SOFT_RESET}},
      {"no data, index 0x1F, RSSI 0",
       {"--sapi-notify", "rail", "--sapi-data", "", "--sapi-channel-index", "0x1F", "--sapi-rssi", "0"}, {},
       rail("0x1F", 0, "", 1), {MODEM_REQUEST_CH11, SAPI_SOFT_RESET}},
      {"channel 15 goes into the test string", {"--sapi-notify", "rail"}, {"-c", "15"}, rail("0xA", 196, " 01 A2 3F", 1),
       {"sapi 01 19 00 2B AB CD 00 00 11 0F 0F 0E 11 22 33 44 55 0F 77 88 99 AA BB CC DD EE 22", SAPI_SOFT_RESET}},
      {"first request refused with NAK is sent again", {"--sapi-notify", "rail", "--sapi-first", "nak"}, {},
       rail("0xA", 196, " 01 A2 3F", 1), {MODEM_REQUEST_CH11, MODEM_REQUEST_CH11, SAPI_SOFT_RESET}},
      {"CAN: the adapter's own frame is taken first, unprinted", {"--sapi-notify", "rail", "--sapi-first", "can"}, {},
       rail("0xA", 196, " 01 A2 3F", 1), {MODEM_REQUEST_CH11, MODEM_REQUEST_CH11, SAPI_SOFT_RESET}},
  };
  for (const auto& c : cases) {
    std::remove(logPath().c_str());
    // The short interval keeps the notifications from slowing the test.
    std::vector<std::string> emu{"--sapi-interval-ms", "50"};
    emu.insert(emu.end(), c.emu.begin(), c.emu.end());
    PtyAdapter adapter(emuArgs(emu));
    std::vector<std::string> argv{toolPath(), "radiotest", "-d", adapter.device(), "-m", "MODEM"};
    argv.insert(argv.end(), c.tool.begin(), c.tool.end());
    ChildProcess tool(argv);
    // Waiting for the full text makes sure that the receive loop is running when the signal is
    // sent. A failure here leaves the whole test, so the later cases do not run.
    ASSERT_TRUE(tool.waitForOutput(SPINEL_PHASE + c.body)) << c.name << "\n" << tool.outText() << tool.errText();
    // Taken just before the signal, so that the time spent starting up and receiving does not
    // count. The expected 0.1 s and 0.5 s leave about 0.9 s of slack below the limit.
    const auto interrupted = Clock::now();
    // An interrupt is the normal end of this mode and gives status 0, unlike the hold time of the
    // other modes, where it gives 130.
    EXPECT_EQ(tool.stop(SIGINT, std::chrono::seconds(5)), std::optional<int>(0)) << c.name;
    // Nothing arrives any more: the loop notices the interrupt within 0.1 s, then the soft
    // reset and its 0.5 s pause follow.
    EXPECT_LT(Clock::now() - interrupted, std::chrono::milliseconds(1500)) << c.name;
    EXPECT_EQ(tool.outText(), SPINEL_PHASE + c.body + CLOSE) << c.name;
    EXPECT_EQ(tool.errText(), "") << c.name;
    // The only case with tool options asks for channel 15, hence 0F. A new case with other options
    // needs this choice extended.
    const std::string channel = c.tool.empty() ? "0B" : "0F";
    const Lines spinel = concat(SPINEL_HELLO, {radioRequest("05 F9 " + channel + " B4 00 00 03 E8"), SPINEL_SOFT_RESET});
    EXPECT_EQ(requests(), concat(spinel, c.sapi)) << c.name;
  }
}

// No signal is needed here: the short frame ends the loop by itself, with status 0. The good frame
// queued behind it is never printed.
TEST_F(RadiotestTest, FrameTooShortForThePrintoutEndsTheLoop) {
  PtyAdapter adapter(emuArgs({"--sapi-notify", "short,rail", "--sapi-interval-ms", "50"}));
  const auto r = runTool({"radiotest", "-d", adapter.device(), "-m", "MODEM"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, SPINEL_PHASE + CLOSE);
  const Lines all = requests();
  // Guards the iterator arithmetic below, which needs at least two entries.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(Lines(all.end() - 2, all.end()), (Lines{MODEM_REQUEST_CH11, SAPI_SOFT_RESET}));
}

// The output stops after the second opening, with no "Close port", because the failure ends the
// run. The log format without a time makes the error text exact.
TEST_F(RadiotestTest, UnansweredModemRequestFails) {
  PtyAdapter adapter(emuArgs({"--sapi-first", "silence"}));
  const auto r = runTool({"radiotest", "-d", adapter.device(), "-m", "MODEM", "-dbgf", "%(levelname)s %(message)s"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, SPINEL_PHASE);
  EXPECT_EQ(r.err, "CRITICAL Failed to send string over radio\n");
}

// The hello frames are logged although "Openning port" is not printed, so the vendor probe runs
// before that step. The log ending there shows that no radio test request followed.
TEST_F(RadiotestTest, GenericCoprocessorStopsBeforeOpenningPort) {
  PtyAdapter adapter(emuArgs({"--generic"}));
  const auto r = runTool({"radiotest", "-d", adapter.device()});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "\t\tGeneric Ble adapter\n");
  EXPECT_EQ(requests(), SPINEL_HELLO);
}

TEST_F(RadiotestTest, SigintDuringTheHoldTimeClosesAndEnds) {
  PtyAdapter adapter(emuArgs({}));
  // The 20 s hold is far longer than the 2 s allowed for stopping, so a tool that slept through
  // the signal would fail the test.
  ChildProcess tool({toolPath(), "radiotest", "-d", adapter.device(), "-t", "20000"});
  ASSERT_TRUE(tool.waitForOutput(SPINEL_PHASE)) << tool.outText() << tool.errText();
  // 130 is 128 plus SIGINT's number 2, the usual status for a run ended by that signal. No "Close
  // port" line is printed on this path.
  EXPECT_EQ(tool.stop(SIGINT, std::chrono::seconds(2)), std::optional<int>(130));
  EXPECT_EQ(tool.outText(), SPINEL_PHASE);
  EXPECT_EQ(tool.errText(), "");
}

TEST_F(RadiotestTest, ValuesTheRequestCannotCarryAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string& USAGE = test::RADIOTEST_USAGE;
  // Each value lies one step outside its field: channel and power take one byte, and 4294967296 is
  // 2^32, one more than four bytes can hold.
  const Case cases[] = {
      {{"-c", "256"}, "argument -c/--channel: 256 is out of range 0 to 255"},
      {{"-p", "-1"}, "argument -p/--power: -1 is out of range 0 to 255"},
      {{"-t", "4294967296"}, "argument -t/--timeout: 4294967296 is out of range 0 to 4294967295"},
  };
  // One emulator serves all the cases, so the single check of the log after the loop covers every
  // one of them.
  PtyAdapter adapter(emuArgs({}));
  for (const auto& c : cases) {
    std::vector<std::string> args{"radiotest", "-d", adapter.device()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = runTool(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, USAGE + "kvo_open_thread radiotest: error: " + c.message + "\n");
  }
  EXPECT_EQ(requests(), Lines{});  // nothing was sent
}

}  // namespace
}  // namespace kvo::test
