// Serial API link on the in-memory line: the frame codecs, receiving one frame with its ACK or NAK,
// and the transaction's retry rules for silence, NAK, CAN and other bytes.
#include <chrono>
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

constexpr std::uint8_t ACK = S::ACK_CODE, NAK = S::NACK_CODE, CAN = S::CAN_CODE;

std::string hex(const Bytes& bytes) { return splitHexBuff(bytes, 1000); }

// Values wrap after 255; the 253 bytes used below run from 0 to 252, so a lost or swapped byte
// changes the expected CRC.
Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SapiFrames, NormalFrames) {
  struct Case {
    const char* name;
    Bytes frame, expected;
  };
  // LEN counts what follows it, checksum included: 22 data bytes plus type, command and checksum
  // make 25, or 0x19. The checksum starts at 0xFF and is XORed with the bytes from LEN to the last
  // data byte, leaving out the SOF: FF ^ 03 ^ 00 ^ 08 = F4 for the soft reset request.
  const Case cases[] = {
      {"soft reset request", sapiNormalFrame(S::REQUEST_CODE, 8, {}), {0x01, 0x03, 0x00, 0x08, 0xF4}},
      {"with callback number", sapiNormalFrame(S::REQUEST_CODE, 8, {}, 1), {0x01, 0x04, 0x00, 0x08, 0x01, 0xF2}},
      {"modem request on channel 11",
       sapiNormalFrame(S::REQUEST_CODE, 0x2B,
                       Bytes{0xAB, 0xCD, 0x00, 0x00, 0x11, 0x0B, 0x0F, 0x0E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0F, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}),
       {0x01, 0x19, 0x00, 0x2B, 0xAB, 0xCD, 0x00, 0x00, 0x11, 0x0B, 0x0F, 0x0E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0F, 0x77,
        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x26}},
      {"response type", sapiNormalFrame(S::RESPONSE_CODE, 0x2B, Bytes{0x01}), {0x01, 0x04, 0x01, 0x2B, 0x01, 0xD0}},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.frame), hex(c.expected)) << c.name;
}

TEST(SapiFrames, ExtendedFrames) {
  const Bytes request = sapiExtendedRequest(0x2B, counting(253));
  // The parts are SOF with the zero LEN, the two bytes of L, type with command, the data, and the
  // CRC. For a request, L is the data size plus 3, here 256, and one more when a callback number
  // is present.
  ASSERT_EQ(request.size(), 2u + 2u + 2u + 253u + 2u);
  EXPECT_EQ(hex(Bytes(request.begin(), request.begin() + 6)), hex({0x01, 0x00, 0x01, 0x00, 0x00, 0x2B}));  // L 256
  EXPECT_EQ(hex(Bytes(request.end() - 2, request.end())), hex({0xB4, 0x63}));

  // With a callback number the CRC covers it too, as the receiving rule reads the frame.
  const Bytes withSeq = sapiExtendedRequest(0x2B, counting(253), 1);
  EXPECT_EQ(hex(Bytes(withSeq.begin(), withSeq.begin() + 4)), hex({0x01, 0x00, 0x01, 0x01}));  // L 257
  EXPECT_EQ(hex(Bytes(withSeq.end() - 3, withSeq.end())), hex({0x01, 0x94, 0x7E}));

  // The extended response adds no type or command of its own; the caller puts them in the payload.
  // Its L is the payload size plus 3, so an empty payload gives 3 and three bytes give 6.
  EXPECT_EQ(hex(sapiExtendedResponse({})), hex({0x01, 0x00, 0x00, 0x03, 0xCC, 0x9C}));
  EXPECT_EQ(hex(sapiExtendedResponse(Bytes{0x01, 0x2A, 0x05})),
            hex({0x01, 0x00, 0x00, 0x06, 0x01, 0x2A, 0x05, 0x80, 0xA8}));
}

// One open link over a scripted device with short waits.
// The shared receiver, fed the bytes after a SOF: in one piece (as the tool's link reads) and
// byte by byte (as the emulator does) it must take the same bytes and reach the same verdict.
TEST(SapiReceiver, JudgesFramesFedWholeOrByteByByte) {
  using State = SapiFrameReceiver::State;
  struct Case {
    const char* name;
    bool ext;
    Bytes afterSof;
    std::size_t taken;  // bytes of afterSof that belong to the frame
    State state;
    Bytes content;
  };
  const Bytes good = sapiNormalFrame(S::REQUEST_CODE, 0x2A, Bytes{0x00, 0x0A, 0xC4, 0x01});
  const Bytes extended = sapiExtendedResponse(Bytes{0x01, 0x2A, 0x05});
  // The count taken shows where the receiver stops. A LEN of 0 without extended frames is refused
  // after one byte and an L below 3 after three, so the rest stays with the caller; a wrong
  // checksum is known only once the whole frame is in. The content starts at LEN and leaves out
  // the checksum or CRC. The shortest normal frame is 01 FE: LEN 1 covers the checksum alone, and
  // FF ^ 01 = FE.
  const Case cases[] = {
      {"normal frame", false, Bytes(good.begin() + 1, good.end()), 8, State::Complete,
       {0x07, 0x00, 0x2A, 0x00, 0x0A, 0xC4, 0x01}},
      {"bytes after the frame stay", false, {0x01, 0xFE, 0x01, 0x03}, 2, State::Complete, {0x01}},
      {"wrong checksum", false, {0x03, 0x00, 0x08, 0xF5}, 4, State::BadChecksum, {}},
      {"LEN 0 without extended frames", false, {0x00, 0x00, 0x03, 0xCC, 0x9C}, 1, State::BadLength, {}},
      {"extended, empty payload", true, {0x00, 0x00, 0x03, 0xCC, 0x9C}, 5, State::Complete, {0x00, 0x00, 0x03}},
      {"extended with payload", true, Bytes(extended.begin() + 1, extended.end()), 8, State::Complete,
       {0x00, 0x00, 0x06, 0x01, 0x2A, 0x05}},
      {"extended, L below 3", true, {0x00, 0x00, 0x02, 0xCC}, 3, State::BadLength, {}},
      {"extended, wrong CRC", true, {0x00, 0x00, 0x03, 0xCC, 0x9D}, 5, State::BadChecksum, {}},
      {"normal frame while extended frames are on", true, {0x01, 0xFE}, 2, State::Complete, {0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SapiFrameReceiver whole(c.ext), single(c.ext);
    EXPECT_EQ(whole.wanted(), 1u);  // LEN first
    EXPECT_EQ(whole.feed(c.afterSof), c.taken);
    std::size_t taken = 0;
    // Once the verdict is reached, feed takes 0 bytes, so the sum stops at the end of the frame
    // even though the loop goes on. In the case with bytes after the frame, four are offered and
    // two are taken.
    for (const std::uint8_t b : c.afterSof) taken += single.feed(ByteView(&b, 1));
    EXPECT_EQ(taken, c.taken);
    for (const SapiFrameReceiver* rx : {&whole, &single}) {
      EXPECT_EQ(rx->state(), c.state);
      // Nothing is wanted in an end state, whether the frame was good or refused, so a reader that
      // asks for this many bytes stops by itself.
      EXPECT_EQ(rx->wanted(), 0u);
      // The frame includes the SOF although it was never fed, and it is kept for refused frames
      // too. The content is checked only for complete ones.
      EXPECT_EQ(hex(rx->frame()), hex(concat({{S::SOF_CODE}, Bytes(c.afterSof.begin(), c.afterSof.begin() + static_cast<long>(c.taken))})));
      if (c.state == State::Complete) {
        EXPECT_EQ(hex(Bytes(rx->content().begin(), rx->content().end())), hex(c.content));
      }
    }
  }
}

TEST(SapiReceiver, AsksForEachStepAndTakesACut) {
  using State = SapiFrameReceiver::State;
  SapiFrameReceiver rx(true);
  // A zero LEN selects the extended form only because the receiver was made with extended frames
  // on; otherwise it would end as BadLength here.
  EXPECT_EQ(rx.feed(Bytes{0x00}), 1u);
  EXPECT_TRUE(rx.isExtended());
  EXPECT_EQ(rx.wanted(), 2u);  // L
  EXPECT_EQ(rx.feed(Bytes{0x00, 0x06}), 2u);
  EXPECT_EQ(rx.wanted(), 5u);  // L - 1: payload and CRC
  EXPECT_EQ(rx.feed(Bytes{0x01, 0x2A}), 2u);
  EXPECT_EQ(rx.state(), State::Receiving);
  // Two of the five bytes are in when the input ends. cut() turns the unfinished frame into
  // BadLength, and from then on the receiver takes no more bytes.
  rx.cut();
  EXPECT_EQ(rx.state(), State::BadLength);
  EXPECT_EQ(rx.wanted(), 0u);
  EXPECT_EQ(rx.feed(Bytes{0x05}), 0u);
}

// An open link over a scripted device. The SOF wait is cut to 0.02 seconds so that the cases in
// which nothing arrives end quickly. If the port doesn't open, the fatal check in SetUp keeps the
// test body from running.
class SapiLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(link.port().Open());
    link.setRcvSofTimeout(0.02);
  }
  // Members are built in this order and destroyed in reverse, so the peer exists before the link
  // is made and outlives it. Keep it first.
  SapiPeer peer;
  SerialAPICommand link{"mem0", -1};
};

TEST_F(SapiLink, ReceivesOneFrame) {
  struct Case {
    const char* name;
    bool ext;
    Bytes input;
    Bytes result;
    Bytes answer;  // what the link wrote back: ACK, NAK or nothing
  };
  const Bytes good = sapiNormalFrame(S::REQUEST_CODE, 0x2A, Bytes{0x00, 0x0A, 0xC4, 0x01});
  // The result is the code, followed on success by the content from LEN up to the checksum. The
  // link answers only once a frame has begun: without a SOF, or with a SOF and no LEN, it writes
  // nothing, while a frame that is cut short, has a bad length or fails its checksum gets a NAK.
  // Length errors have their own code in the extended form.
  const Case cases[] = {
      {"good frame", false, good, {S::RECV_OK, 0x07, 0x00, 0x2A, 0x00, 0x0A, 0xC4, 0x01}, {ACK}},
      {"bytes before the SOF are dropped", false, concat({{0x55, 0xAA, 0x06}, good}),
       {S::RECV_OK, 0x07, 0x00, 0x2A, 0x00, 0x0A, 0xC4, 0x01}, {ACK}},
      {"LEN 1 with checksum FE", false, {0x01, 0x01, 0xFE}, {S::RECV_OK, 0x01}, {ACK}},
      {"wrong checksum", false, {0x01, 0x03, 0x00, 0x08, 0xF5}, {S::RECV_INVALIDCRC}, {NAK}},
      {"LEN 0 without extended frames", false, {0x01, 0x00, 0x00, 0x03, 0xCC, 0x9C}, {S::RECV_INVALIDDATALEN}, {NAK}},
      {"frame shorter than LEN", false, {0x01, 0x05, 0x00, 0x08}, {S::RECV_INVALIDDATALEN}, {NAK}},
      {"nothing at all", false, {}, {S::RECV_NOSOF}, {}},
      {"only bytes that are no SOF", false, {0x06, 0x15, 0x18}, {S::RECV_NOSOF}, {}},
      {"SOF without LEN", false, {0x01}, {S::RECV_NOSOF}, {}},
      {"extended, empty payload", true, {0x01, 0x00, 0x00, 0x03, 0xCC, 0x9C}, {S::RECV_OK, 0x00, 0x00, 0x03}, {ACK}},
      {"extended with payload", true, sapiExtendedResponse(Bytes{0x01, 0x2A, 0x05}),
       {S::RECV_OK, 0x00, 0x00, 0x06, 0x01, 0x2A, 0x05}, {ACK}},
      {"extended, one length byte", true, {0x01, 0x00, 0x00}, {S::RECV_INVALIDDATALEN_EXT}, {NAK}},
      {"extended, L below 3", true, {0x01, 0x00, 0x00, 0x02, 0xCC}, {S::RECV_INVALIDDATALEN_EXT}, {NAK}},
      {"extended, body short of L - 1", true, {0x01, 0x00, 0x00, 0x06, 0x01, 0x2A}, {S::RECV_INVALIDDATALEN_EXT},
       {NAK}},
      {"extended, wrong CRC", true, {0x01, 0x00, 0x00, 0x03, 0xCC, 0x9D}, {S::RECV_INVALIDCRC}, {NAK}},
      {"normal frame while extended frames are on", true, good,
       {S::RECV_OK, 0x07, 0x00, 0x2A, 0x00, 0x0A, 0xC4, 0x01}, {ACK}},
  };
  for (const auto& c : cases) {
    link.enableExtAPI(c.ext);
    // The link and peer serve all the cases, so input left unread by the case before would
    // otherwise come ahead of this one's. The extended setting is renewed each time for the same
    // reason.
    peer.state().input.clear();
    peer.preload(c.input);
    // The list of writes keeps growing over the cases; only those made after this point belong to
    // the current one.
    const std::size_t before = peer.writes().size();
    EXPECT_EQ(hex(link.recvIncomingRequest()), hex(c.result)) << c.name;
    const std::vector<Bytes> written(peer.writes().begin() + static_cast<std::ptrdiff_t>(before),
                                     peer.writes().end());
    EXPECT_EQ(written, c.answer.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.answer}) << c.name;
  }
}

TEST_F(SapiLink, WaitSofGivesUpAfterItsTimeout) {
  link.setRcvSofTimeout(0.05);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(link.waitSOF());
  // Only the lower bound is checked, so a slow machine can't fail the test. The wait must also
  // leave the configured timeout as it was.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_DOUBLE_EQ(link.getRcvSofTimeout(), 0.05);
}

TEST_F(SapiLink, TransactionRetryRules) {
  const Bytes response = ackAndResponse(8, {0x00});
  const Bytes pending = sapiNormalFrame(S::REQUEST_CODE, 0x2A, Bytes{0x00, 0x01, 0x02});
  const Bytes request = sapiNormalFrame(S::REQUEST_CODE, 8, {});
  const Bytes responseList{S::RECV_OK, 0x04, 0x01, 0x08, 0x00};
  struct Case {
    const char* name;
    std::vector<Bytes> answers;
    int retries;
    bool add_retcode;
    Bytes result;
    std::vector<Bytes> writes;  // every write of the link, frames and acknowledgements
  };
  // Silence ends the transaction at once, while a NAK or another byte costs one try and sends the
  // same frame again. Even a SOF counts as another byte while the ACK is awaited. After a CAN the
  // device's own frame is read and acknowledged first, and the request is repeated even if that
  // frame was refused. An ACK with no response after it gives RECV_NOSOF instead of RECV_NOACK and
  // isn't resent. A retry count of 0 still sends one frame.
  const Case cases[] = {
      {"silent device: one frame, no resend", {}, 3, false, {S::RECV_NOACK}, {request}},
      {"ACK and response", {response}, 3, false, responseList, {request, {ACK}}},
      {"NAK twice then ACK", {{NAK}, {NAK}, response}, 3, false, responseList, {request, request, request, {ACK}}},
      {"NAK three times", {{NAK}, {NAK}, {NAK}}, 3, false, {S::RECV_NOACK}, {request, request, request}},
      {"other bytes use up the retries", {{0x55}, {0x31}, {0x01}}, 3, false, {S::RECV_NOACK},
       {request, request, request}},
      {"CAN: the pending frame is taken and acknowledged, then the request goes again",
       {concat({{CAN}, pending}), response}, 3, false, responseList, {request, {ACK}, request, {ACK}}},
      {"CAN with a damaged pending frame is refused", {{CAN, 0x01, 0x03, 0x00, 0x08, 0x00}, response}, 3, false,
       responseList, {request, {NAK}, request, {ACK}}},
      {"one retry only", {{NAK}, response}, 1, false, {S::RECV_NOACK}, {request}},
      {"no retries still sends once", {response}, 0, false, responseList, {request, {ACK}}},
      {"retcode in front of a failure", {}, 3, true, {0x00, S::RECV_NOACK}, {request}},
      {"retcode in front of a response", {response}, 3, true, {0x00, S::RECV_OK, 0x04, 0x01, 0x08, 0x00},
       {request, {ACK}}},
      {"ACK without response", {{ACK}}, 3, false, {S::RECV_NOSOF}, {request}},
  };
  for (const auto& c : cases) {
    // A new device and link for each case keep the scripted answers and the list of writes from
    // mixing with those of the case before.
    SapiPeer device;
    SerialAPICommand tx("mem0", -1);
    ASSERT_TRUE(tx.port().Open());
    tx.setRcvSofTimeout(0.02);
    device.answerFrames(c.answers);
    EXPECT_EQ(hex(tx.sendCommandUnSz(8, {}, false, c.add_retcode, c.retries)), hex(c.result)) << c.name;
    EXPECT_EQ(device.writes(), c.writes) << c.name;
  }
}

TEST_F(SapiLink, BytesWaitingBeforeATransactionAreDropped) {
  // A NAK left on the line would cost a retry and a second frame if it were read as the answer.
  peer.preload({NAK, 0x01, 0x03});
  peer.answerFrames({ackAndResponse(8, {})});
  // The returned LEN of 03 covers type, command and checksum, as the scripted response has no
  // data.
  EXPECT_EQ(hex(link.sendCommandUnSz(8, {})), hex({S::RECV_OK, 0x03, 0x01, 0x08}));
  EXPECT_EQ(peer.frames().size(), 1u);
}

TEST_F(SapiLink, TransactionLogRecords) {
  test::LogCapture log(LOG_DEBUG);
  // The three answers lead through a NAK, then a CAN with the shortest valid frame behind it, then
  // success, so one call passes through the resend, the receive and the final response.
  peer.answerFrames({{NAK}, {CAN, 0x01, 0x01, 0xFE}, ackAndResponse(8, {})});
  link.sendCommandUnSz(8, {});
  std::vector<std::string> records;
  for (const auto& r : log.records()) {
    // rfind with position 0 matches only at the start of the record, so this tests for the prefix
    // without searching the rest of the text.
    if (r.rfind("INFO:", 0) != 0) records.push_back(r);  // the port's own traffic records aside
  }
  // The order is part of the check: the device's frame is logged and acknowledged before the
  // request appears for the third time. The double blanks come from the dump, which puts a space
  // before every byte.
  const std::vector<std::string> expected = {
      "DEBUG:>>  01 03 00 08 F4", "DEBUG:<< NACK",           "DEBUG:>>  01 03 00 08 F4", "WARNING:!!!CANCODE",
      "DEBUG:>> SOF RD",          "DEBUG:<<  01 01 FE",       "DEBUG:>> ACK",             "DEBUG:>>  01 03 00 08 F4",
      "DEBUG:<< ACK",             "DEBUG:>> SOF RD",          "DEBUG:<<  01 03 01 08 F5", "DEBUG:>> ACK",
  };
  EXPECT_EQ(records, expected);
}

TEST_F(SapiLink, SilentDeviceWritesNoAck) {
  test::LogCapture log(LOG_DEBUG);
  EXPECT_EQ(hex(link.sendCommandUnSz(8, {})), hex({S::RECV_NOACK}));
  // The missing acknowledgement must be the last record, so neither a resend nor a read of a
  // response follows it.
  EXPECT_EQ(log.records().back(), "DEBUG:NO ACK");
}

}  // namespace
}  // namespace kvo
