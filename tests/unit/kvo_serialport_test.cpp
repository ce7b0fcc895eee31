// Port over a real pseudo-terminal: the local line end to end, with the test playing the adapter
// on the master side.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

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
using test::startsWith;
using test::thrownBy;

// Runs a local Port against the slave side of a pseudo-terminal while the test plays the device on
// the master side, so bytes and settings pass through a real kernel terminal. SetUp opens a pair
// and leaves the slave's path in dev, from which the tests build their Ports. The fixture keeps
// its own slave descriptor open beside the port's, and uses it to look at the line settings and to
// wait for input without consuming it. The pair must exist before a Port opens dev, and TearDown
// closes whatever is still open. The tests that need no terminal stand outside the fixture.
class PtyPortTest : public ::testing::Test {
 protected:
  void SetUp() override { openPair(); }
  void TearDown() override { closePair(); }

  // Replaces the pair with a fresh one.
  void freshPair() {
    // Must come first: openPair overwrites both descriptors, so the old ones would stay open with
    // nothing left to close them.
    closePair();
    openPair();
  }
  void peerWrite(const Bytes& bytes) {
    // A short write fails here too. ASSERT leaves only this helper, so the test body still goes on
    // after a failure.
    ASSERT_EQ(::write(_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Up to n bytes that the port sent, waiting at most 2 s in all.
  Bytes peerRead(std::size_t n) {
    Bytes out;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (out.size() < n && Clock::now() < deadline) {
      // Waiting in slices of 50 ms brings the loop back to its deadline check; a time-out and a
      // poll error both just go round again.
      pollfd pfd{_master, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      std::uint8_t chunk[256];
      // Asks only for what is still missing, so bytes beyond n stay queued for a later call: with
      // n = 700 and 512 held, it reads at most 188, not 256.
      const ssize_t got = ::read(_master, chunk, std::min(sizeof chunk, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), chunk, chunk + got);
    }
    return out;
  }
  // The adapter goes away: the master side closes.
  void vanish() {
    ::close(_master);
    // Keeps closePair from closing the same number a second time, when it could already belong to
    // another descriptor.
    _master = -1;
  }
  // The line's settings as the terminal holds them.
  termios lineSettings() const {
    // The settings belong to the terminal and not to one descriptor, so the fixture's slave shows
    // what the port set through its own.
    termios tio{};
    ::tcgetattr(_slave, &tio);
    return tio;
  }
  speed_t lineSpeed() const {
    const termios tio = lineSettings();
    return ::cfgetospeed(&tio);
  }
  // Waits for data on the terminal until the port counts n bytes waiting (2 s at most).
  bool waitForInput(Port& port, std::size_t n) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (port.inWaiting() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Has to return before the poll below, where a negative time-out would mean waiting without
      // limit.
      if (left.count() <= 0) return false;
      // Data already waiting ends the poll at once, so with some but fewer than n bytes there the
      // loop spins until the rest arrives or the deadline passes.
      pollfd pfd{_slave, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
    return true;
  }

 private:
  void openPair() {
    ASSERT_EQ(::openpty(&_master, &_slave, nullptr, nullptr, nullptr), 0);
    char name[128];
    ASSERT_EQ(::ttyname_r(_slave, name, sizeof name), 0);
    dev = name;
    // Raw mode turns off echo and line editing. Without it the terminal could send peerWrite's
    // bytes back to the master and hold input until a newline.
    termios tio{};
    ASSERT_EQ(::tcgetattr(_slave, &tio), 0);
    ::cfmakeraw(&tio);
    ASSERT_EQ(::tcsetattr(_slave, TCSANOW, &tio), 0);
  }
  void closePair() {
    if (_master >= 0) ::close(_master);
    if (_slave >= 0) ::close(_slave);
    // Makes a second call harmless, as when TearDown follows a failed openPair.
    _master = _slave = -1;
  }

 protected:
  std::string dev;

 private:
  // -1 stands for not open; 0 is a valid descriptor, hence the >= 0 tests in closePair.
  int _master = -1;
  int _slave = -1;
};

TEST_F(PtyPortTest, WritesAndReadsBothWaysWithTrafficLog) {
  // Created before the Port so that the record of its construction is captured as well.
  LogCapture log;
  {
    Port port(dev);
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.isOpened());
    EXPECT_TRUE(port.Write(Bytes{0x01, 0x02, 0xAB}));
    EXPECT_EQ(peerRead(3), (Bytes{0x01, 0x02, 0xAB}));
    peerWrite({0xAA, 0x55});
    EXPECT_EQ(port.Read(2), (Bytes{0xAA, 0x55}));
    port.Close();
    EXPECT_FALSE(port.isOpened());
  }
  EXPECT_EQ(log.records(), (Records{
                               "DEBUG:Port: Init serial:" + dev + " baud:115200",
                               "DEBUG:low latency on " + dev + ": not supported (Inappropriate ioctl for device)",
                               "INFO:SerialPort.Write(" + dev + "): 01 02 AB",
                               "INFO:SerialPort.Read(" + dev + "): AA 55",
                               "INFO:Port " + dev + " has been closed!",
                           }));
}

TEST_F(PtyPortTest, LongerTransferArrivesWholeAndInOrder) {
  Port port(dev, 115200, false, true);
  ASSERT_TRUE(port.Open());
  Bytes block(700);
  // The cast wraps modulo 256, so index 37 gives 259 - 256 = 3. As 7 is odd, values repeat only
  // after 256 bytes, and a lost or swapped piece shows up.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  peerWrite(block);
  EXPECT_EQ(port.Read(block.size()), block);
  EXPECT_TRUE(port.Write(block));
  EXPECT_EQ(peerRead(block.size()), block);
}

TEST_F(PtyPortTest, ReadGivesWhatArrivedWithinTheTimeout) {
  Port port(dev, 115200, false, true);
  ASSERT_TRUE(port.Open());
  port.setReadTimeout(0.1);
  peerWrite({0x10, 0x20});
  const auto start = Clock::now();
  // The local line hands over a partial result once the time-out ends, here 2 of 5 bytes. The
  // remote kind returns nothing in that case and keeps the bytes.
  EXPECT_EQ(port.Read(5), (Bytes{0x10, 0x20}));
  const double elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.09);
  EXPECT_LT(elapsed, 2.0);
}

TEST_F(PtyPortTest, ReadTimeoutIsRecordedAtThreeButTheLineWaitsOneSecond) {
  LogCapture log;
  Port port(dev);
  EXPECT_EQ(port.getReadTimeout(), 3.0);
  ASSERT_TRUE(port.Open());
  log.clear();
  auto start = Clock::now();
  EXPECT_TRUE(port.Read(1).empty());
  double elapsed = secondsSince(start);
  // The bounds rule out the 3.0 s that the getter reports: until setReadTimeout is called, the
  // line waits about one second.
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 2.5);
  EXPECT_EQ(log.records(), (Records{"INFO:SerialPort.Read(" + dev + "):"}));

  port.setReadTimeout(0.25);
  EXPECT_EQ(port.getReadTimeout(), 0.25);
  start = Clock::now();
  EXPECT_TRUE(port.Read(1).empty());
  elapsed = secondsSince(start);
  EXPECT_GE(elapsed, 0.24);
  // Below the one second of the first read, which proves that the set value now reaches the line.
  EXPECT_LT(elapsed, 0.9);
}

TEST_F(PtyPortTest, ZeroTimeoutGivesOnlyWhatIsWaiting) {
  Port port(dev, 115200, false, true);
  ASSERT_TRUE(port.Open());
  port.setReadTimeout(0);
  auto start = Clock::now();
  EXPECT_TRUE(port.Read(4).empty());
  EXPECT_LT(secondsSince(start), 0.5);

  peerWrite({1, 2, 3});
  // With a zero time-out Read does not wait for late bytes, so all three must have reached the
  // slave side first.
  ASSERT_TRUE(waitForInput(port, 3));
  EXPECT_EQ(port.inWaiting(), 3u);
  start = Clock::now();
  EXPECT_EQ(port.Read(10), (Bytes{1, 2, 3}));
  EXPECT_LT(secondsSince(start), 0.5);
  EXPECT_EQ(port.inWaiting(), 0u);
}

TEST_F(PtyPortTest, ClosedPortUnderBothPolicies) {
  for (bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "raise-on-error" : "plain results");
    Port port(dev, 115200, false, raise);
    // Starts after the Port is built, so the construction record stays out and the log can be
    // expected empty.
    LogCapture log;
    if (raise) {
      EXPECT_EQ(thrownBy([&] { port.Write(Bytes{1}); }), "Port is not open");
      EXPECT_EQ(thrownBy([&] { port.Read(1); }), "Port is not open");
      EXPECT_EQ(thrownBy([&] { port.inWaiting(); }), "Port is not open");
    } else {
      EXPECT_FALSE(port.Write(Bytes{1}));
      EXPECT_TRUE(port.Read(1).empty());
      EXPECT_EQ(port.inWaiting(), 0u);
    }
    // A read of zero bytes never reaches the not-open failure, even under the raising policy.
    EXPECT_TRUE(port.Read(0).empty());
    port.Flush();
    EXPECT_TRUE(log.records().empty());
  }
}

TEST_F(PtyPortTest, ReadOfNothingAndWriteOfNothing) {
  Port port(dev, 115200, false, true);
  ASSERT_TRUE(port.Open());
  LogCapture log;
  EXPECT_TRUE(port.Read(0).empty());
  EXPECT_TRUE(port.Write(Bytes{}));
  // The empty write is logged with no bytes after the colon, while the empty read leaves no
  // record.
  EXPECT_EQ(log.records(), (Records{"INFO:SerialPort.Write(" + dev + "):"}));
}

TEST_F(PtyPortTest, ReopensWithSettingsChangedWhileClosed) {
  Port port(dev, 115200, false, true);
  ASSERT_TRUE(port.Open());
  EXPECT_EQ(lineSpeed(), static_cast<speed_t>(B115200));
  // CS8 as the only bit left under the mask means eight data bits, no parity, one stop bit and no
  // hardware flow control.
  EXPECT_EQ(lineSettings().c_cflag & (PARENB | CSIZE | CSTOPB | CRTSCTS), CS8);
  port.Close();

  port.setBaudrate(9600);
  port.set9bMode(true);
  EXPECT_EQ(port.baudrate(), 9600);
  ASSERT_TRUE(port.Open());
  // The setters only stored their values while the port was closed; this Open applied them.
  EXPECT_EQ(lineSpeed(), static_cast<speed_t>(B9600));
  // A pseudo-terminal keeps no parity bit; the memory line tests cover parity.

  // On an open line the change applies at once.
  port.set9bMode(false);
  port.setBaudrate(57600);
  EXPECT_EQ(lineSpeed(), static_cast<speed_t>(B57600));
  peerWrite({0x42});
  EXPECT_EQ(port.Read(1), (Bytes{0x42}));
  port.Flush();
}

TEST_F(PtyPortTest, VanishedDeviceFailsReadAndWriteInsteadOfWaiting) {
  for (bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "raise-on-error" : "plain results");
    // The previous round closed its master side, so each policy needs a live pair and the new path
    // in dev.
    freshPair();
    Port port(dev, 115200, false, raise);
    ASSERT_TRUE(port.Open());
    // Far above the 2.0 s bound below, so a Read that sat out its time-out would fail the test.
    port.setReadTimeout(5);
    vanish();
    LogCapture log(LOG_ERROR);
    const auto start = Clock::now();
    if (raise) {
      // The exception carries just the operation's name; the cause goes into the log record.
      EXPECT_EQ(thrownBy([&] { port.Read(1); }), "Read");
      EXPECT_EQ(thrownBy([&] { port.Write(Bytes{1}); }), "Write");
    } else {
      EXPECT_TRUE(port.Read(1).empty());
      EXPECT_FALSE(port.Write(Bytes{1}));
    }
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_TRUE(port.isOpened());  // the port does not learn it by itself
    const Records records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(startsWith(records[0], "ERROR:***Exception Port.Read:")) << records[0];
    EXPECT_TRUE(startsWith(records[1], "ERROR:***Exception Port.Write:")) << records[1];
    port.Close(true);
  }
}

TEST_F(PtyPortTest, CloseIsHarmlessWhenRepeatedOrNeverOpened) {
  LogCapture log;
  Port port(dev, 115200, false, true);
  port.Close();
  ASSERT_TRUE(port.Open());
  port.Close();
  port.Close();
  port.Close(true);
  const std::string closed = "INFO:Port " + dev + " has been closed!";
  // A pseudo-terminal has no low-latency setting: the open records that it was not set.
  const std::string latency = "DEBUG:low latency on " + dev + ": not supported (Inappropriate ioctl for device)";
  // Each plain Close leaves a record, even before the first Open, while Close(true) leaves none.
  EXPECT_EQ(log.records(), (Records{"DEBUG:Port: Init serial:" + dev + " baud:115200", closed, latency,
                                    closed, closed}));
}

TEST_F(PtyPortTest, SecondPortOnTheSameDeviceIsRefused) {
  Port first(dev, 115200, false, true);
  ASSERT_TRUE(first.Open());
  LogCapture log(LOG_ERROR);
  {
    // Both Ports live in the same process, and the lock still refuses the second one.
    Port second(dev, 115200, false, false);
    EXPECT_FALSE(second.Open());
    EXPECT_FALSE(second.isOpened());
  }
  {
    Port second(dev, 115200, false, true);
    EXPECT_EQ(thrownBy([&] { second.Open(); }), "Can't open port");
  }
  const std::string report =
      "ERROR:***Exception Port.Open:" + dev + ": device is in use by another process";
  EXPECT_EQ(log.records(), (Records{report, report}));
  // The first keeps working, and its lock goes with it.
  EXPECT_TRUE(first.Write(Bytes{7}));
  EXPECT_EQ(peerRead(1), (Bytes{7}));
  first.Close();
  // Opens while first still exists, so it was Close that released the lock, not destruction.
  Port third(dev);
  EXPECT_TRUE(third.Open());
}

TEST_F(PtyPortTest, OpenOnAnOpenLineFailsAndLeavesTheLineOpenUntilClose) {
  Port port(dev, 115200, false, true);
  ASSERT_TRUE(port.Open());
  LogCapture log(LOG_ERROR);
  EXPECT_EQ(thrownBy([&] { port.Open(); }), "Can't open port");
  EXPECT_FALSE(port.isOpened());
  // Counted before other tries to open, since that refusal adds a record of its own.
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(startsWith(log.records()[0], "ERROR:***Exception Port.Open:"));
  Port other(dev);
  // A false isOpened therefore does not mean that the device is free: after a failed second Open,
  // only Close or destruction lets go of it.
  EXPECT_FALSE(other.Open());  // the line is still held
  port.Close();
  EXPECT_TRUE(port.Open());
}

TEST_F(PtyPortTest, DestructionClosesSilentlyAndReleasesTheDevice) {
  LogCapture log;
  {
    Port port(dev, 115200, false, true);
    ASSERT_TRUE(port.Open());
    // Drops the records of construction and Open, leaving only what the destructor might write.
    log.clear();
  }
  EXPECT_TRUE(log.records().empty());
  Port next(dev);
  EXPECT_TRUE(next.Open());
}

TEST_F(PtyPortTest, UnusableSpeedFailsOpenWithReport) {
  for (int baud : {0, -5, 12345}) {
    SCOPED_TRACE(baud);
    LogCapture log(LOG_ERROR);
    Port plain(dev, baud);
    EXPECT_FALSE(plain.Open());
    Port raising(dev, baud, false, true);
    EXPECT_EQ(thrownBy([&] { raising.Open(); }), "Can't open port");
    // One record from each Port: the failure is logged whether it is returned as false or thrown.
    const Records records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (const std::string& r : records) {
      EXPECT_TRUE(startsWith(r, "ERROR:***Exception Port.Open:")) << r;
    }
  }
  Port port(dev);  // the device was left free
  EXPECT_TRUE(port.Open());
}

TEST(PortOpen, MissingDeviceFailsWithReport) {
  LogCapture log(LOG_ERROR);
  Port plain("/dev/kvo-no-such-tty");
  EXPECT_FALSE(plain.Open());
  Port raising("/dev/kvo-no-such-tty", 115200, false, true);
  EXPECT_EQ(thrownBy([&] { raising.Open(); }), "Can't open port");
  const Records records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(startsWith(records[0], "ERROR:***Exception Port.Open:")) << records[0];
}

TEST(PortOpen, UnresolvedNameGivesFalseWithoutReportUnderEitherPolicy) {
  for (bool raise : {false, true}) {
    LogCapture log;
    Port port("uuid:abc", 115200, false, raise);
    // The name resolves to no device, so Open has nothing to try and returns false without
    // throwing, even under the raising policy.
    EXPECT_FALSE(port.deviceName().has_value());
    EXPECT_FALSE(port.Open());
    EXPECT_FALSE(port.isOpened());
    EXPECT_EQ(log.records(), (Records{"DEBUG:Port: Init serial:None baud:115200"}));
  }
}

TEST(PortOpen, RemoteNameMakesTheRemoteKindWithoutConnecting) {
  // The remote kind's behaviour is kvo_serialport_remote_test's; creation alone opens nothing.
  LogCapture log;
  Port port("ttyACM0@127.0.0.1:1", 115200, false, true);
  // The name splits at the @: the device stands before it, and the host with its port number after
  // it.
  EXPECT_EQ(port.host(), std::optional<std::string>("127.0.0.1:1"));
  EXPECT_EQ(port.deviceName(), std::optional<std::string>("ttyACM0"));
  EXPECT_FALSE(port.isOpened());
  EXPECT_FALSE(port.hasWorker());
  EXPECT_EQ(log.records(), (Records{"DEBUG:Port: Init serial:ttyACM0 baud:115200"}));
}

}  // namespace
}  // namespace kvo
