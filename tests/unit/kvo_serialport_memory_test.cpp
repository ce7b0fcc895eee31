// Port over the in-memory line (every failure path by injected failures), and port name
// splitting.

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/kvo_serialport.hpp"
#include "support/log_capture.hpp"
#include "support/port_helpers.hpp"

namespace kvo {
namespace {

using test::Clock;
using test::LogCapture;
using test::Records;
using test::secondsSince;
using test::thrownBy;

// ---------------------------------------------------------------------------------------------
// Port names.

TEST(ResolvePortName, SplitsDeviceAndHost) {
  // A device without a value means the name can't be turned into one. The part after '#' must be a
  // number and is then dropped: 2, -1 and 0x1F with blanks around it pass, but abc, 010 and an
  // empty suffix leave no device. The host is split off separately, so uuid:abc@hostA still yields
  // hostA. A bare '@' gives an empty host, which differs from no host, and text after a second '@'
  // is ignored.
  struct Case {
    const char* name;
    std::optional<std::string> device;
    std::optional<std::string> host;
  } const cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0", std::nullopt},
      {"COM10", "COM10", std::nullopt},
      {"/dev/ttyUSB0#2", "/dev/ttyUSB0", std::nullopt},
      {"/dev/ttyUSB0# 0x1F ", "/dev/ttyUSB0", std::nullopt},
      {"/dev/ttyUSB0#-1", "/dev/ttyUSB0", std::nullopt},
      {"/dev/ttyUSB0#abc", std::nullopt, std::nullopt},
      {"/dev/ttyUSB0#010", std::nullopt, std::nullopt},
      {"/dev/ttyUSB0#", std::nullopt, std::nullopt},
      {"0x1234ABCD", "0x1234ABCD", std::nullopt},
      {"vidpid:0x10C4EA60", std::nullopt, std::nullopt},
      {"uuid:abc", std::nullopt, std::nullopt},
      {"ttyACM0@10.0.0.5:8765", "ttyACM0", "10.0.0.5:8765"},
      {"ttyACM0@", "ttyACM0", ""},
      {"ttyACM0@hostA@ignored", "ttyACM0", "hostA"},
      {"ttyACM0#1@hostA", "ttyACM0", "hostA"},
      {"uuid:abc@hostA", std::nullopt, "hostA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedPortName r = resolvePortName(c.name);
    EXPECT_EQ(r.device, c.device);
    EXPECT_EQ(r.host, c.host);
  }
}

// ---------------------------------------------------------------------------------------------
// Port over the in-memory line.

class MemoryPortTest : public ::testing::Test {
 protected:
  // The factory reads the state member when a Port is created, not when it is installed, so a test
  // can put in a new state before making its next port.
  void SetUp() override {
    kvoSetLineFactory([this](const std::string& device, const LineSettings& settings) {
      madeFor = device;
      made = settings;
      return makeMemoryLine(state, settings);
    });
  }
  // The factory refers to this fixture and must be gone before the fixture is.
  void TearDown() override { kvoSetLineFactory({}); }

  // The state is shared with the line, so a test can arm failures before the port exists and still
  // inspect the line after the port is destroyed.
  std::shared_ptr<MemoryLineState> state = std::make_shared<MemoryLineState>();
  std::string madeFor;
  LineSettings made;
};

TEST_F(MemoryPortTest, FactoryGetsTheResolvedDeviceAndTheSettings) {
  Port port("COM7#1", 57600, true, false, false);
  EXPECT_EQ(madeFor, "COM7");
  EXPECT_EQ(made.baudrate, 57600);
  EXPECT_TRUE(made.evenParity);
  EXPECT_FALSE(made.dtr);
  EXPECT_FALSE(state->opened);  // creation opens nothing
  ASSERT_TRUE(port.Open());
  // On an open port, speed and parity changes reach the line at once, without a reopen.
  port.setBaudrate(230400);
  port.set9bMode(false);
  EXPECT_EQ(state->baudrate, 230400);
  EXPECT_FALSE(state->evenParity);
  port.set9bMode(true);
  EXPECT_TRUE(state->evenParity);
}

TEST_F(MemoryPortTest, ScriptedPeerAnswersAWrite) {
  // The answer is queued inside the write call, so both bytes are waiting when Write returns and
  // no thread is needed. The later Read(5) returns the single byte left.
  state->onWrite = [](MemoryLineState& s, ByteView data) {
    if (Bytes(data.begin(), data.end()) == Bytes{0x7E, 0x80, 0x01}) s.pushInput(Bytes{0x7E, 0x81});
  };
  Port port("mem", 115200, false, true);
  ASSERT_TRUE(port.Open());
  EXPECT_TRUE(port.Write(Bytes{0x7E, 0x80, 0x01}));
  EXPECT_EQ(port.inWaiting(), 2u);
  EXPECT_EQ(port.Read(1), (Bytes{0x7E}));
  EXPECT_EQ(port.Read(5), (Bytes{0x81}));
  EXPECT_EQ(state->written, (Bytes{0x7E, 0x80, 0x01}));
}

TEST_F(MemoryPortTest, EmptyInputWaitsTheTimeoutOrUntilFed) {
  state->waitOnEmpty = true;
  Port port("mem", 115200, false, true);
  ASSERT_TRUE(port.Open());
  port.setReadTimeout(0.05);
  auto start = Clock::now();
  EXPECT_TRUE(port.Read(1).empty());
  // The bound lies slightly under the 0.05 second timeout to allow for an early wake-up.
  EXPECT_GE(secondsSince(start), 0.045);

  port.setReadTimeout(30);
  std::thread peer([this] { state->feed(Bytes{9, 8}); });
  start = Clock::now();
  EXPECT_EQ(port.Read(4), (Bytes{9, 8}));
  // The read returns two of the four bytes it asked for. Ending far below the 30 second timeout
  // shows that the fed bytes woke it. The test passes whether the thread feeds before or after the
  // read begins.
  EXPECT_LT(secondsSince(start), 10.0);
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the program.
  peer.join();
}

// Each failure point under both policies: the plain result, the exception's message and the
// failure report.
TEST_F(MemoryPortTest, InjectedFailuresFollowThePolicy) {
  struct Case {
    const char* what;
    // The number is the call that fails. Open uses 2 because the loop below has already opened the
    // port once; the other operations fail on their first call.
    std::function<void(MemoryLineState&)> arm;
    std::function<std::string(Port&)> call;  // the plain result as text
    const char* plain;
    const char* message;
    Records records;  // what the log holds afterwards, threshold INFO
  } const cases[] = {
      {"open", [](MemoryLineState& s) { s.failOpenAt = 2; },
       [](Port& p) { return p.Open() ? "true" : "false"; }, "false", "Can't open port",
       {"ERROR:***Exception Port.Open:injected failure"}},
      {"write", [](MemoryLineState& s) { s.failWriteAt = 1; },
       [](Port& p) { return p.Write(Bytes{1}) ? "true" : "false"; }, "false", "Write",
       {"INFO:SerialPort.Write(mem): 01", "ERROR:***Exception Port.Write:injected failure"}},
      {"read", [](MemoryLineState& s) { s.failReadAt = 1; },
       [](Port& p) { return std::to_string(p.Read(3).size()); }, "0", "Read",
       {"ERROR:***Exception Port.Read:injected failure"}},
      {"inWaiting", [](MemoryLineState& s) { s.failWaitingAt = 1; },
       [](Port& p) { return std::to_string(p.inWaiting()); }, "0", "inWaiting",
       {"ERROR:***Exception Port.inWaiting:injected failure"}},
      {"close", [](MemoryLineState& s) { s.failCloseAt = 1; },
       [](Port& p) { p.Close(); return std::string("done"); }, "done", "Close",
       {"ERROR:***Exception Port.Close:injected failure"}},
      {"silent close", [](MemoryLineState& s) { s.failCloseAt = 1; },
       [](Port& p) { p.Close(true); return std::string("done"); }, "done", "Close", {}},
  };
  for (const Case& c : cases) {
    for (bool raise : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (raise ? " raise-on-error" : " plain results"));
      // The replacement must come before the port is created, because the factory hands the line
      // whichever state is current. It also keeps the counts and armed failures of the last run
      // out of this one.
      state = std::make_shared<MemoryLineState>();
      state->input = {1, 2, 3};
      c.arm(*state);
      Port port("mem", 115200, false, raise);
      ASSERT_TRUE(port.Open());
      // Capturing starts after the successful open, so its records stay out of the comparison.
      LogCapture log(LOG_INFO);
      if (raise) {
        EXPECT_EQ(thrownBy([&] { c.call(port); }), c.message);
      } else {
        EXPECT_EQ(c.call(port), c.plain);
      }
      // The same records are expected under both policies: an exception doesn't replace the
      // report. Silent close leaves out the report only, and it still throws when the policy asks
      // for it.
      EXPECT_EQ(log.records(), c.records);
    }
  }
}

TEST_F(MemoryPortTest, SecondOpenFailsAndTheLineStaysOpenUntilClose) {
  Port port("mem", 115200, false, false);
  ASSERT_TRUE(port.Open());
  // The failed second open marks the port as closed although the line is still open. Write is then
  // refused before it reaches the line, hence no write calls, but Close still has to close the
  // line so that it can be opened again.
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.isOpened());
  EXPECT_TRUE(state->opened);
  EXPECT_FALSE(port.Write(Bytes{1}));
  EXPECT_EQ(state->writeCalls, 0);
  port.Close();
  EXPECT_FALSE(state->opened);
  EXPECT_TRUE(port.Open());
}

TEST_F(MemoryPortTest, SpeedTheLineRefusesIsReportedWithoutThrowing) {
  Port port("mem", 115200, false, true);
  ASSERT_TRUE(port.Open());
  LogCapture log(LOG_ERROR);
  port.setBaudrate(0);  // no exception message exists for this case
  EXPECT_EQ(port.baudrate(), 0);
  EXPECT_EQ(log.records(),
            (Records{"ERROR:***Exception Port.setBaudrate:unsupported speed 0"}));
  // The port has kept the refused speed of 0, so the next open fails on it, and this failure does
  // throw under the policy.
  port.Close(true);
  EXPECT_EQ(thrownBy([&] { port.Open(); }), "Can't open port");
}

TEST_F(MemoryPortTest, DestructionNeverThrowsNorLogs) {
  state->failCloseAt = 1;
  LogCapture log;
  {
    Port port("mem", 115200, false, true);
    ASSERT_TRUE(port.Open());
    log.clear();
  }
  // The inner block has ended, so the destructor has run into the armed close failure. The line
  // counts as closed all the same.
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(state->opened);
}

}  // namespace
}  // namespace kvo
