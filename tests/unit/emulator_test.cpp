// The emulator's own pieces: the fault plan it applies to the model's answers, and the platform's
// pseudo-terminal it serves on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/kvo_platform/pseudo_terminal.hpp"
#include "emulator.hpp"
#include "open_thread/spinel.hpp"
#include "sapi_model.hpp"

namespace kvo::emu {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(EmulatorFaultPlan, SpoilsAnswerFrames) {
  const Bytes frame = hdlcEncode(Bytes{0x81, 0x06, 0x00, 0x70});
  struct Case {
    const char* name;
    bool badFcs;
    Bytes strayBytes;
    Bytes expected;
  };
  Bytes flipped = frame;
  flipped[1] ^= 0x01;  // the first byte whose flip makes neither a flag nor an escape
  const Bytes stray{0x55, 0xAA};
  Bytes strayAndFlipped = stray;
  strayAndFlipped.insert(strayAndFlipped.end(), flipped.begin(), flipped.end());
  Bytes strayAndFrame = stray;
  strayAndFrame.insert(strayAndFrame.end(), frame.begin(), frame.end());
  const Case cases[] = {
      {"no fault", false, {}, frame},
      {"bad FCS", true, {}, flipped},
      {"stray bytes", false, stray, strayAndFrame},
      {"both: the stray bytes stay whole", true, stray, strayAndFlipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlan plan;
    plan.badFcs = c.badFcs;
    plan.strayBytes = c.strayBytes;
    EXPECT_EQ(plan.spoil(frame), c.expected);
  }
  HdlcDecoder decoder;
  bool framed = false;
  for (std::uint8_t b : flipped) framed = framed || decoder.push(b) == HdlcDecoder::Event::Frame;
  EXPECT_FALSE(framed);
  EXPECT_EQ(decoder.badFrames(), 1u);
}

TEST(EmulatorFaultPlan, AnswerTimes) {
  const auto received = FaultPlan::Clock::now();
  const Bytes request{0x81, 0x02, 0x01};
  ASSERT_EQ(hdlcEncode(request).size(), 7u);
  struct Case {
    const char* name;
    int delayMs;
    bool wireTime;
    std::size_t answerBytes;
    int speed;
    FaultPlan::Clock::duration after;
  };
  const Case cases[] = {
      {"at once", 0, false, 13, 115200, {}},
      {"delayed", 25, false, 13, 115200, milliseconds(25)},
      // (7 + 13) bytes of 10 bits: 200 bits, 1736 us at 115200 bit/s.
      {"wire time", 0, true, 13, 115200, microseconds(1736)},
      {"wire time at 9600", 0, true, 13, 9600, microseconds(20833)},
      {"both", 2, true, 43, 1000000, milliseconds(2) + microseconds(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlan plan;
    plan.delayMs = c.delayMs;
    plan.wireTime = c.wireTime;
    EXPECT_EQ(plan.due(received, request, c.answerBytes, c.speed) - received, c.after);
  }
}

TEST(EmulatorPseudoTerminal, OpensRawAtTheSpeedAndReadsWhatTheToolSets) {
  int error = 0;
  auto pty = platform::PseudoTerminal::open(115200, error);
  ASSERT_TRUE(pty.has_value()) << error;
  EXPECT_EQ(pty->name().rfind("/dev/", 0), 0u) << pty->name();
  EXPECT_EQ(pty->speed(), std::optional<std::int64_t>(115200));
  EXPECT_EQ(pty->unreadBytes(), std::optional<int>(0));

  // The tool's side: raw, so that every byte comes through as sent.
  const int device = ::open(pty->name().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(device, 0);
  termios settings{};
  ASSERT_EQ(::tcgetattr(device, &settings), 0);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u);
  const std::uint8_t bytes[] = {0x7E, 0x0A, 0x0D, 0x7E};
  ASSERT_EQ(::write(pty->master(), bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  // The terminal hands the bytes to the device's side on its own time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  pollfd readable{device, POLLIN, 0};
  while (pty->unreadBytes() != std::optional<int>(sizeof bytes) && std::chrono::steady_clock::now() < deadline) {
    ::poll(&readable, 1, 100);
  }
  EXPECT_EQ(pty->unreadBytes(), std::optional<int>(sizeof bytes));

  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  ASSERT_EQ(::tcsetattr(device, TCSANOW, &settings), 0);
  EXPECT_EQ(pty->speed(), std::optional<std::int64_t>(9600));
  ::close(device);

  // Closed on exec: a program the emulator starts holds neither side.
  EXPECT_EQ(::fcntl(pty->master(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(EmulatorPseudoTerminal, RefusesSpeedsItCannotSet) {
  for (const std::int64_t speed : {std::int64_t{0}, std::int64_t{-9600}, std::int64_t{12345}, std::int64_t{1} << 40}) {
    SCOPED_TRACE(speed);
    int error = 0;
    EXPECT_FALSE(platform::PseudoTerminal::open(speed, error).has_value());
    EXPECT_EQ(error, EINVAL);
  }
}

}  // namespace
}  // namespace kvo::emu

namespace kvo::emu {
namespace {

// Spinel's set of a property, as the tool sends it.
Bytes spinelSet(std::uint64_t key, ByteView value) {
  Bytes request{0x81, 0x03};
  const Bytes packed = spinelPackUint(key);
  request.insert(request.end(), packed.begin(), packed.end());
  request.insert(request.end(), value.begin(), value.end());
  return request;
}

// A Serial API frame whose LEN leaves no room for a command is refused with NAK, and the model
// reads nothing past the frame's end (the sanitizer build would see it).
TEST(EmulatorSerialApi, FramesTooShortForACommandAreRefused) {
  const RequestLog log(std::nullopt);
  SerialApiModel model(SapiConfig{}, true, log);
  const auto now = SerialApiModel::Clock::now();
  const Bytes test{5, 0, 11, 0, 0, 0, 0, 10};  // modem mode, region, channel, power, duration
  model.afterSpinelRequest(spinelSet(SpinelProtocolInterface::SPINEL_PROP_VENDOR_RAIL_MODEM, test), now);
  model.afterSpinelRequest(spinelSet(SpinelProtocolInterface::SPINEL_PROP_VENDOR_SOFT_RESET, {}), now);
  ASSERT_EQ(model.link(now), SerialApiModel::Link::SerialApi);
  for (const Bytes& frame : {Bytes{0x01, 0x01, 0xFE}, Bytes{0x01, 0x02, 0x00, 0xFD}}) {
    SCOPED_TRACE(::testing::PrintToString(frame));
    EXPECT_EQ(model.receive(frame, now), Bytes{SerialAPICommand::NACK_CODE});
  }
}

}  // namespace
}  // namespace kvo::emu
