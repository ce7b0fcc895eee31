// Serial API link on the in-memory line: creation, seqNo, extended requests, the data quantum,
// the speed change on the go, the error policy, freezeSketch and the command operations' requests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/kvo_sapi.hpp"
#include "support/log_capture.hpp"
#include "support/sapi_peer.hpp"

namespace kvo {
namespace {

using S = SerialAPICommand;
using test::ackAndResponse;
using test::SapiPeer;

// A row of 1000 bytes keeps the dumps compared here on one line, so a mismatch reads as two plain
// strings.
std::string hex(const Bytes& bytes) { return splitHexBuff(bytes, 1000); }

TEST(SapiCreation, SpeedAndDefaults) {
  struct Case {
    int baud;
    int opened;
  };
  // A speed of -1 opens at 115200 and a given speed is used as it is. Leaving the argument out is
  // a different case: the link made by name alone further down opens at 230400.
  const Case cases[] = {{-1, 115200}, {230400, 230400}, {9600, 9600}};
  for (const auto& c : cases) {
    SapiPeer peer;
    SerialAPICommand link("mem0", c.baud);
    EXPECT_FALSE(link.port().isOpened());  // creation opens nothing
    ASSERT_TRUE(link.port().Open());
    EXPECT_EQ(peer.state().baudrate, c.opened) << c.baud;
    EXPECT_DOUBLE_EQ(link.getRcvSofTimeout(), 3.5);
    EXPECT_EQ(link.seqNo(), 1);
    EXPECT_FALSE(link.extAPIEnabled());
    EXPECT_EQ(link._getQuantumSize(), 240u);
  }
  SapiPeer peer;
  SerialAPICommand byDefault("mem0");
  ASSERT_TRUE(byDefault.port().Open());
  EXPECT_EQ(peer.state().baudrate, 230400);
  EXPECT_TRUE(peer.state().dtr);
}

TEST(SapiCreation, SeqNoAdvancesWithEveryFrameAndWraps) {
  SapiPeer peer;
  SerialAPICommand link("mem0", -1);
  ASSERT_TRUE(link.port().Open());
  link.sendData(8, {}, true);
  // The callback number sits between the command and the checksum. The checksum is 0xFF XORed with
  // the bytes from LEN on: FF ^ 04 ^ 00 ^ 08 ^ 01 = F2.
  EXPECT_EQ(hex(peer.frames().at(0)), hex({0x01, 0x04, 0x00, 0x08, 0x01, 0xF2}));  // carries 1
  link.sendData(8, {});  // without a callback number it advances too
  EXPECT_EQ(link.seqNo(), 3);
  // The loop sends 253 frames, which takes the number from 3 to 256, and that wraps to 0 in one
  // byte. Zero isn't skipped: the next frame carries it, and the counter then stands at 1 again.
  for (int i = 2; i < 255; ++i) link.sendData(8, {});
  EXPECT_EQ(link.seqNo(), 0);  // 255 frames after the first
  link.sendData(7, {}, true);
  EXPECT_EQ(peer.frames().back().at(4), 0x00);
  EXPECT_EQ(link.seqNo(), 1);
}

TEST(SapiCreation, ExtendedRequestOnlyWhenLengthExceedsOneByte) {
  struct Case {
    const char* name;
    bool ext;
    std::size_t dataSize;
    bool callback;
    Bytes head;  // first four bytes of the frame
  };
  // LEN counts type, command, data, callback number and checksum, so it is the data size plus 3,
  // or plus 4 with a callback. 252 + 3 = 255 still fits in one byte; 253 + 3 or 252 + 4 gives 256
  // and needs the extended form, whose LEN byte is 0 with the real length 01 00 after it. Extended
  // requests are enabled in all four cases, so enabling them alone doesn't change short frames.
  const Case cases[] = {
      {"253 bytes: L 256", true, 253, false, {0x01, 0x00, 0x01, 0x00}},
      {"252 bytes: normal", true, 252, false, {0x01, 0xFF, 0x00, 0x2B}},
      {"252 bytes and callback: L 256", true, 252, true, {0x01, 0x00, 0x01, 0x00}},
      {"251 bytes and callback: normal", true, 251, true, {0x01, 0xFF, 0x00, 0x2B}},
  };
  for (const auto& c : cases) {
    SapiPeer peer;
    SerialAPICommand link("mem0", -1);
    ASSERT_TRUE(link.port().Open());
    link.enableExtAPI(c.ext);
    link.sendData(0x2B, Bytes(c.dataSize, 0x5A), c.callback);
    const Bytes frame = peer.frames().at(0);
    EXPECT_EQ(hex(Bytes(frame.begin(), frame.begin() + 4)), hex(c.head)) << c.name;
    // A new link starts at number 1 and this is its first frame, so the expected callback number
    // is known.
    const std::optional<std::uint8_t> seq = c.callback ? std::optional<std::uint8_t>(1) : std::nullopt;
    const Bytes expected = c.head[1] == 0 ? sapiExtendedRequest(0x2B, Bytes(c.dataSize, 0x5A), seq)
                                          : sapiNormalFrame(S::REQUEST_CODE, 0x2B, Bytes(c.dataSize, 0x5A), seq);
    EXPECT_EQ(frame, expected) << c.name;
  }
}

TEST(SapiCreation, DataQuantum) {
  SapiPeer peer;
  SerialAPICommand link("mem0");
  struct Case {
    std::size_t set;
    bool ext;
    std::size_t quantum;
  };
  // Without extended requests the quantum is capped at 240, so 500 gives 240; with them enabled
  // the full 500 applies. Smaller values pass unchanged either way, as 100 does here without them.
  const Case cases[] = {{100, false, 100}, {500, false, 240}, {500, true, 500}, {240, false, 240}};
  for (const auto& c : cases) {
    link.setDataQuantum(c.set);
    link.enableExtAPI(c.ext);
    EXPECT_EQ(link._getQuantumSize(), c.quantum) << c.set << " ext " << c.ext;
  }
}

TEST(SapiCreation, BaudOnTheGoMakesAFreshPortWithoutThePolicy) {
  SapiPeer peer;
  SerialAPICommand link("mem0", -1, false);
  ASSERT_TRUE(link.port().Open());
  // The policy is set on the port that setBaudOnTheGo replaces and isn't carried over, unlike the
  // DTR level. A caller that relies on exceptions has to set it again after a speed change.
  link.setPortExcPolicy(true);
  {
    test::LogCapture log(LOG_INFO);
    link.setBaudOnTheGo(460800);
    // Closed with its record before the new port opened (the memory line refuses a second open).
    EXPECT_EQ(log.records(), std::vector<std::string>{"INFO:Port mem0 has been closed!"});
  }
  // One open comes from the test and the other from setBaudOnTheGo, which returns with the new
  // port already open.
  EXPECT_EQ(peer.state().openCalls, 2);
  EXPECT_TRUE(link.port().isOpened());
  EXPECT_EQ(peer.state().baudrate, 460800);
  EXPECT_FALSE(peer.state().dtr);  // the DTR level is kept
  link.port().Close();
  EXPECT_TRUE(link.port().Read(1).empty());  // no policy: a closed port gives nothing, no throw
}

TEST(SapiCreation, PolicyLetsPortExceptionsThrough) {
  SapiPeer peer;
  SerialAPICommand link("mem0", -1);
  // Without the policy a closed port is a silent device.
  link.setRcvSofTimeout(0.01);
  // The port is never opened in this test. Without the policy nothing can be written or read, so
  // the transaction ends as it does for a device that doesn't acknowledge; with the policy the
  // same call throws instead.
  EXPECT_EQ(hex(link.sendCommandUnSz(8, {})), hex({S::RECV_NOACK}));
  link.setPortExcPolicy(true);
  try {
    link.sendCommandUnSz(8, {});
    ADD_FAILURE() << "no exception";
  } catch (const KVOSerialPortException& e) {
    EXPECT_STREQ(e.what(), "Port is not open");
  }
}

TEST(SapiFreeze, HoldsTheDeviceOrGivesUp) {
  struct Case {
    const char* name;
    std::vector<Bytes> answers;
    int retries;
    bool result;
    std::vector<int> retryCalls;
    std::size_t frames;
  };
  const Bytes held = ackAndResponse(8, {0x00});
  // The device counts as held only if the answer names command 8 and its data byte is 0. After a
  // failed attempt the retry function gets the number of attempts left, including the one just
  // made: 50, then 49, and no third call once the third attempt succeeds. With a single retry it
  // is still called, with 1, before the method gives up. An empty answer stands for silence on
  // that frame.
  const Case cases[] = {
      {"held at once", {held}, 50, true, {}, 1},
      {"held at the third attempt", {{}, ackAndResponse(8, {0x01}), held}, 50, true, {50, 49}, 3},
      {"other command in the answer", {ackAndResponse(7, {0x00})}, 1, false, {1}, 1},
      {"answer without data", {ackAndResponse(8, {})}, 1, false, {1}, 1},
      {"never answers", {}, 3, false, {3, 2, 1}, 3},
  };
  for (const auto& c : cases) {
    SapiPeer peer;
    SerialAPICommand link("mem0", -1);
    ASSERT_TRUE(link.port().Open());
    link.setRcvSofTimeout(0.02);
    peer.answerFrames(c.answers);
    std::vector<int> calls;
    EXPECT_EQ(link.freezeSketch(c.retries, [&](int left) { calls.push_back(left); }), c.result) << c.name;
    EXPECT_EQ(calls, c.retryCalls) << c.name;
    ASSERT_EQ(peer.frames().size(), c.frames) << c.name;
    EXPECT_EQ(hex(peer.frames().front()), hex({0x01, 0x04, 0x00, 0x08, 0x02, 0xF1})) << c.name;
    // The read timeout ends at 2.0 seconds whether the device was held or not, so a caller that
    // needs another value sets it after this call.
    EXPECT_DOUBLE_EQ(link.port().getReadTimeout(), 2.0) << c.name;
  }
}

TEST(SapiFreeze, RetryFunctionFrames) {
  const std::string text = "Synchronizing with the device. Press its RST button? [";
  // The star goes centre, right, centre, left and repeats after four calls, so try 4 prints the
  // same text as try 0.
  const char* frames[] = {" * ]", "  *]", " * ]", "*  ]", " * ]"};
  for (int rtr = 0; rtr < 5; ++rtr) EXPECT_EQ(S::simpRTryText(rtr), text + frames[rtr]) << rtr;
}

TEST(SapiCommands, RequestsOfTheCommandOperations) {
  struct Case {
    const char* name;
    std::function<SerialAPIResult(SerialAPICommand&)> run;
    std::uint8_t cmd;
    Bytes data;
  };
  // Multi-byte values go out high byte first: the address 0xABCD00 as AB CD 00, the length 0x11 as
  // 00 11, and railTest's 1000 as 00 00 03 E8. writeNVM takes its length field from the data, here
  // 00 02. Arguments wider than their one-byte field lose the upper bits: 0x13C is sent as 3C,
  // 0x1FF as FF and 0x100 as 00.
  const Case cases[] = {
      {"readNVM", [](S& l) { return l.readNVM(0xABCD00, 0x0011); }, 0x2A, {0xAB, 0xCD, 0x00, 0x00, 0x11}},
      {"writeNVM", [](S& l) { return l.writeNVM(0x012345, Bytes{0xAA, 0xBB}); }, 0x2B,
       {0x01, 0x23, 0x45, 0x00, 0x02, 0xAA, 0xBB}},
      {"softReset", [](S& l) { return l.softReset(); }, 8, {}},
      {"pushSketch", [](S& l) { return l.pushSketch(0x3A000, 0x1234, 0xBEEF); }, 8,
       {0x01, 0x03, 0xA0, 0x00, 0x12, 0x34, 0xBE, 0xEF}},
      {"checkBootImage default", [](S& l) { return l.checkBootImage(); }, 8, {0x04, 0x03, 0xA0, 0x00}},
      {"checkBootImage", [](S& l) { return l.checkBootImage(0x10203); }, 8, {0x04, 0x01, 0x02, 0x03}},
      {"eraseDevNVM", [](S& l) { return l.eraseDevNVM(); }, 8, {0x05}},
      {"rescueLearnMode", [](S& l) { return l.rescueLearnMode(0x13C, 2); }, 8, {0x07, 0x3C, 0x02}},
      {"rescueSendData", [](S& l) { return l.rescueSendData(1, 0x1FF, 0x25, 3, Bytes{0x20, 0x01}); }, 8,
       {0x08, 0x01, 0xFF, 0x25, 0x03, 0x20, 0x01}},
      {"rescueSetEventOutput", [](S& l) { return l.rescueSetEventOutput(1); }, 8, {0x09, 0x01}},
      {"rescueInit", [](S& l) { return l.rescueInit(); }, 8, {0x0A}},
      {"getControllerInfo", [](S& l) { return l.getControllerInfo(); }, 7, {}},
      {"sendNIF", [](S& l) { return l.sendNIF(5, 0x100, 7); }, 0x12, {0x05, 0x00, 0x07}},
      {"setFrequency", [](S& l) { return l.setFrequency(0xF9); }, 0xF2, {0xF9}},
      {"railTest", [](S& l) { return l.railTest(5, 0xF9, 11, 180, 1000); }, 0xF8,
       {0x0B, 0x05, 0xF9, 0x0B, 0xB4, 0x00, 0x00, 0x03, 0xE8}},
  };
  for (const auto& c : cases) {
    SapiPeer peer;
    SerialAPICommand link("mem0", -1);
    ASSERT_TRUE(link.port().Open());
    peer.answerFrames({ackAndResponse(c.cmd, {0x31})});
    const SerialAPIResult result = c.run(link);
    // A single frame shows that the answer was accepted without a resend, and the fatal check
    // protects the index below.
    ASSERT_EQ(peer.frames().size(), 1u) << c.name;
    EXPECT_EQ(hex(peer.frames()[0]), hex(sapiNormalFrame(S::REQUEST_CODE, c.cmd, c.data))) << c.name;
    // Only setFrequency puts the 0 of add_retcode in front.
    const Bytes response{S::RECV_OK, 0x04, S::RESPONSE_CODE, c.cmd, 0x31};
    Bytes expected = response;
    if (c.cmd == 0xF2) expected.insert(expected.begin(), 0x00);
    EXPECT_EQ(hex(result), hex(expected)) << c.name;
  }
}

TEST(SapiCommands, PushSketchWaitsLongForItsAnswerThenRestoresTheSofTimeout) {
  SapiPeer peer;
  SerialAPICommand link("mem0", -1);
  ASSERT_TRUE(link.port().Open());
  link.setRcvSofTimeout(0.25);
  double during = 0;
  // The hook runs while the request is being handled, before pushSketch returns, so it sees the
  // timeout that applies to the wait for the answer. Afterwards the caller's 0.25 must be back,
  // not the 3.5 a link starts with.
  peer.onFrame([&] { during = link.getRcvSofTimeout(); });
  peer.answerFrames({ackAndResponse(8, {0x00})});
  link.pushSketch(0, 0, 0);
  EXPECT_DOUBLE_EQ(during, 100.0);
  EXPECT_DOUBLE_EQ(link.getRcvSofTimeout(), 0.25);
}

}  // namespace
}  // namespace kvo
