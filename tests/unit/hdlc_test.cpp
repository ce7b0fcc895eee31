// HDLC-lite framing: golden frames, the FCS table, reading frames off the in-memory line (flags,
// escapes, noise, deadlines, silence), port failures passing through, and the streaming decoder.

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "open_thread/hdlc.hpp"
#include "support/spinel_peer.hpp"

namespace kvo {
namespace {

using test::SpinelPeer;

// Exposes the framer's internal steps.
class Framer : public HdlcLiteProtocolInterface {
 public:
  using HdlcLiteProtocolInterface::_encode;
  using HdlcLiteProtocolInterface::_encode_byte;
  using HdlcLiteProtocolInterface::_fcs16;
  using HdlcLiteProtocolInterface::_fcstab;
};

// Frames are compared as this text so that a failure prints readable bytes. Each byte adds a
// trailing space on both sides alike, and empty input gives an empty string.
std::string hex(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += fmt::format("{:02X} ", b);
  return text;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A foreign encoder that escapes more than the tool does (as some stacks escape XON, XOFF and
// 0xF8); the reader must undo any escape.
Bytes encodeEscaping(const Bytes& payload, const std::vector<std::uint8_t>& extra) {
  // The flag 0x7E and the escape 0x7D are escaped whatever the caller lists in extra; without
  // that, a payload byte could end the frame early.
  auto stuff = [&extra](std::uint8_t b, Bytes& out) {
    bool escape = b == 0x7E || b == 0x7D;
    for (std::uint8_t e : extra) escape = escape || b == e;
    if (escape) {
      out.push_back(0x7D);
      out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
    } else {
      out.push_back(b);
    }
  };
  Bytes out{0x7E};
  // The FCS runs over the payload before escaping, so the choice of extra escapes does not change
  // it. The value is complemented and sent low byte first: payload 80 01 ends with 02 92, that is
  // 0x9202.
  std::uint16_t fcs = 0xFFFF;
  for (std::uint8_t b : payload) {
    fcs = hdlcFcs16(fcs, b);
    stuff(b, out);
  }
  fcs ^= 0xFFFF;
  // The FCS bytes go through the same escaping as the payload, because either may happen to equal
  // the flag or the escape.
  stuff(static_cast<std::uint8_t>(fcs & 0xFF), out);
  stuff(static_cast<std::uint8_t>(fcs >> 8), out);
  out.push_back(0x7E);
  return out;
}

// A payload and the exact bytes it must have on the line, flags, escapes and FCS included.
struct GoldenFrame {
  Bytes payload;
  Bytes frame;
};
// Tests pick entries 0, 1 and 3 by index, so keep the order. The third has an FCS of 0x847E, whose
// low byte is escaped as 7D 5E; the fourth has 7E and 7D in the payload itself; the last is an
// empty payload, whose FCS is 00 00.
const GoldenFrame GOLDEN[] = {
    {{0x80, 0x01}, {0x7E, 0x80, 0x01, 0x02, 0x92, 0x7E}},
    {{0x81, 0x02, 0x01}, {0x7E, 0x81, 0x02, 0x01, 0xC5, 0xB2, 0x7E}},
    {{0x81, 0x02, 0x46}, {0x7E, 0x81, 0x02, 0x46, 0x7D, 0x5E, 0x84, 0x7E}},
    {{0x81, 0x03, 0x82, 0x78, 0x00, 0x00, 0x08, 0x00, 0x7E, 0x7D},
     {0x7E, 0x81, 0x03, 0x82, 0x78, 0x00, 0x00, 0x08, 0x00, 0x7D, 0x5E, 0x7D, 0x5D, 0xED, 0x13,
      0x7E}},
    {{}, {0x7E, 0x00, 0x00, 0x7E}},
};

TEST(HdlcFcs, TableIsTheOneOfRfc1662) {
  EXPECT_EQ(hdlc_detail::FCS_TABLE[0], 0x0000);
  EXPECT_EQ(hdlc_detail::FCS_TABLE[1], 0x1189);
  EXPECT_EQ(hdlc_detail::FCS_TABLE[128], 0x8408);
  EXPECT_EQ(hdlc_detail::FCS_TABLE[255], 0x0F78);
  Framer framer;
  // The framer's own table must match the free one, since encoding and checking are reachable
  // through both.
  EXPECT_EQ(framer._fcstab, hdlc_detail::FCS_TABLE);
  // The residue of a payload followed by its complemented FCS is the good value.
  std::uint16_t fcs = HdlcLiteProtocolInterface::HDLC_FCS_INIT;
  // The bytes are payload 80 01 and its FCS 02 92 as sent. Note that _fcs16 takes the byte first
  // and the running value second, the reverse of hdlcFcs16.
  for (std::uint8_t b : {0x80, 0x01, 0x02, 0x92}) fcs = framer._fcs16(b, fcs);
  EXPECT_EQ(fcs, HdlcLiteProtocolInterface::HDLC_FCS_GOOD);
}

// Both encoders are held against fixed bytes rather than against each other, so a mistake they
// share would still show.
TEST(HdlcEncode, GoldenFrames) {
  Framer framer;
  for (const auto& c : GOLDEN) {
    SCOPED_TRACE(hex(c.payload));
    EXPECT_EQ(hex(hdlcEncode(c.payload)), hex(c.frame));
    EXPECT_EQ(hex(framer._encode(c.payload)), hex(c.frame));
  }
}

TEST(HdlcEncode, StuffsOnlyFlagAndEscape) {
  Framer framer;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    Bytes packet;
    framer._encode_byte(static_cast<std::uint8_t>(b), packet);
    if (b == 0x7E) {
      EXPECT_EQ(packet, (Bytes{0x7D, 0x5E}));
    } else if (b == 0x7D) {
      EXPECT_EQ(packet, (Bytes{0x7D, 0x5D}));
    } else {
      EXPECT_EQ(packet, Bytes{static_cast<std::uint8_t>(b)}) << b;
    }
  }
}

TEST(HdlcEncode, EscapesTheExtraBytesItIsGiven) {
  const Bytes payload{0x11, 0x13, 0xF8, 0x7E, 0x7D, 0x00, 0x12};
  const Bytes frame = hdlcEncode(payload, Bytes{0x11, 0x13, 0xF8});
  // The expected frame comes from the separate encoder above: 11, 13 and F8 become 7D 31, 7D 33
  // and 7D D8, while 00 and 12 stay plain.
  EXPECT_EQ(hex(frame), hex(encodeEscaping(payload, {0x11, 0x13, 0xF8})));
  HdlcDecoder decoder;
  std::optional<Bytes> got;
  for (std::uint8_t b : frame) {
    if (decoder.push(b) == HdlcDecoder::Event::Frame) got = decoder.takeFrame();
  }
  // If no frame was completed, got is still empty and the comparison fails, so this also checks
  // that the decoder reached the closing flag.
  EXPECT_EQ(got, payload);
}

// A framer connected to the memory line with a short response time-out.
class HdlcRead : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(framer.connect("mem0"));
    // Cases without a closing flag or without any input wait for the whole time-out, so it is kept
    // to 50 ms.
    framer.setTimeout(0.05);
  }
  // Declared before the framer, so the peer exists before the framer is made and is destroyed
  // after it.
  SpinelPeer peer;
  Framer framer;
};

TEST_F(HdlcRead, GoldenFramesReadBack) {
  for (const auto& c : GOLDEN) {
    SCOPED_TRACE(hex(c.payload));
    peer.state().pushInput(c.frame);
    const HdlcResult r = framer.response();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // An empty payload is a success with a raw that holds zero bytes, not a missing raw. The check
    // must stop the test here, before raw is dereferenced.
    ASSERT_TRUE(r.raw.has_value());
    EXPECT_EQ(hex(*r.raw), hex(c.payload));
  }
}

// The expected result of one response() call; raw is empty when no valid frame was read.
struct Outcome {
  int status;
  std::optional<Bytes> raw;
};

struct ReadCase {
  const char* name;
  Bytes input;
  std::vector<Outcome> outcomes;  // one per response() call, in order
};

// One input may need several calls. With AA ahead of a frame, the frame's opening flag ends the
// noise as a bad frame, and the same flag then opens the good one that the next call returns.
TEST_F(HdlcRead, Cases) {
  const Bytes reset = {0x80, 0x01};
  const Bytes resetFrame = hdlcEncode(reset);
  const Bytes version = {0x81, 0x06, 0x01, 0x04, 0x03};
  const Bytes awkward = {0x11, 0x13, 0xF8, 0x7E, 0x7D, 0x00};
  Bytes corrupted = resetFrame;
  // Index 2 is the second payload byte, after the flag and 0x80. It turns from 01 into 00, which
  // is neither a flag nor an escape, so only the FCS check can notice.
  corrupted[2] ^= 0x01;
  const ReadCase cases[] = {
      {"leading flags", concat({{0x7E, 0x7E, 0x7E}, resetFrame}), {{STATUS_SUCCESS, reset}}},
      {"back to back frames",
       concat({resetFrame, hdlcEncode(version)}),
       {{STATUS_SUCCESS, reset}, {STATUS_SUCCESS, version}}},
      {"frames sharing one flag",
       {0x7E, 0x80, 0x01, 0x02, 0x92, 0x7E, 0x81, 0x02, 0x01, 0xC5, 0xB2, 0x7E},
       {{STATUS_SUCCESS, reset}, {STATUS_SUCCESS, Bytes{0x81, 0x02, 0x01}}}},
      {"foreign encoder escaping 11 13 F8",
       encodeEscaping(awkward, {0x11, 0x13, 0xF8}),
       {{STATUS_SUCCESS, awkward}}},
      {"escape of any byte is XOR 0x20",
       // 0x61 sent as 7D 41: neither 5E nor 5D, still taken as 0x41 ^ 0x20.
       [] {
         Bytes f = hdlcEncode(Bytes{0x81, 0x61, 0x02});
         // Index 2 of the frame is the 0x61. Replacing it by two bytes leaves the FCS valid,
         // because the FCS covers the unescaped payload.
         f.erase(f.begin() + 2);
         f.insert(f.begin() + 2, {0x7D, 0x41});
         return f;
       }(),
       {{STATUS_SUCCESS, Bytes{0x81, 0x61, 0x02}}}},
      {"noise before the first flag",
       concat({{0xAA}, resetFrame}),
       {{STATUS_INVALID_CRC, std::nullopt}, {STATUS_SUCCESS, reset}}},
      {"corrupted byte", corrupted, {{STATUS_INVALID_CRC, std::nullopt}}},
      {"only flags", {0x7E, 0x7E, 0x7E}, {{STATUS_TIMEOUT, std::nullopt}}},
      {"silent line", {}, {{STATUS_TIMEOUT, std::nullopt}}},
      {"closing flag missing", {0x7E, 0x80, 0x01, 0x02, 0x92}, {{STATUS_SUCCESS, reset}}},
      {"escape with nothing after it is dropped",
       {0x7E, 0x80, 0x01, 0x02, 0x92, 0x7D},
       {{STATUS_SUCCESS, reset}}},
      {"single byte never passes", {0x7E, 0x0F, 0x7E}, {{STATUS_INVALID_CRC, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what a failed case may have left unread, so that it cannot spoil the next one.
    peer.state().input.clear();
    peer.state().pushInput(c.input);
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      SCOPED_TRACE(i);
      const HdlcResult r = framer.response();
      EXPECT_EQ(r.status, c.outcomes[i].status);
      EXPECT_EQ(r.raw, c.outcomes[i].raw);
    }
    // The listed calls must use up the whole input; a byte left over would mean a frame ended too
    // soon.
    EXPECT_TRUE(peer.state().input.empty());
  }
}

TEST_F(HdlcRead, FrameCutByTheDeadlineSpoilsTheNextRead) {
  const Bytes frame = hdlcEncode(Bytes{0x80, 0x06, 0x00, 0x72});
  // The first piece is 7E 80 06; the second begins with 00 72 and runs through the FCS to the
  // closing flag, with no opening flag of its own.
  const auto cut = frame.begin() + 3;
  peer.state().pushInput(Bytes(frame.begin(), cut));
  EXPECT_EQ(framer.response().status, STATUS_INVALID_CRC);
  // The rest arrives late: it is taken as a frame of its own and fails too.
  peer.state().pushInput(Bytes(cut, frame.end()));
  const HdlcResult late = framer.response();
  EXPECT_EQ(late.status, STATUS_INVALID_CRC);
  EXPECT_FALSE(late.raw.has_value());
  // The line is clean again afterwards.
  peer.state().pushInput(frame);
  EXPECT_EQ(framer.response().raw, (Bytes{0x80, 0x06, 0x00, 0x72}));
}

TEST_F(HdlcRead, ReadsOneBytePerPortCall) {
  peer.state().pushInput(GOLDEN[0].frame);
  const int before = peer.state().readCalls;
  ASSERT_EQ(framer.response().status, STATUS_SUCCESS);
  // The six-byte frame must take exactly six reads. More would mean reading on past the closing
  // flag, which could swallow the start of a following frame.
  EXPECT_EQ(peer.state().readCalls - before, static_cast<int>(GOLDEN[0].frame.size()));
}

TEST_F(HdlcRead, SilenceEndsAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(framer.response().status, STATUS_TIMEOUT);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound is the time-out itself, as the wait must not end early; the upper one is loose
  // so that a busy machine does not fail the test.
  EXPECT_GE(took, 0.05);
  EXPECT_LT(took, 2.0);
}

// Several frames read for one request share its deadline: frames already waiting are read before
// it, and once it has passed no byte is read any more, even one that waits.
TEST_F(HdlcRead, FramesReadAgainstOneDeadline) {
  framer.setTimeout(3600);  // a deadline of its own would never pass during the test
  const auto deadline = framer.responseDeadline();
  // The margin below 3600 seconds allows for the time passed since the deadline was made.
  EXPECT_GT(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(3000));
  peer.state().pushInput(GOLDEN[0].frame);
  peer.state().pushInput(GOLDEN[1].frame);
  EXPECT_EQ(framer.response(deadline).raw, GOLDEN[0].payload);
  EXPECT_EQ(framer.response(deadline).raw, GOLDEN[1].payload);

  peer.state().pushInput(GOLDEN[0].frame);
  const int before = peer.state().readCalls;
  const HdlcResult past = framer.response(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(past.status, STATUS_TIMEOUT);
  // No read call at all, and the waiting frame is still there in full for a later request.
  EXPECT_EQ(peer.state().readCalls, before);
  EXPECT_EQ(peer.state().input, GOLDEN[0].frame);
}

TEST_F(HdlcRead, SendWritesOneWholeFrame) {
  const int before = peer.state().writeCalls;
  framer.send(GOLDEN[3].payload);
  // The payload holds a flag and an escape, yet the stuffed frame must go out in a single write
  // call.
  EXPECT_EQ(peer.state().writeCalls - before, 1);
  EXPECT_EQ(hex(peer.state().written), hex(GOLDEN[3].frame));
}

TEST_F(HdlcRead, PortFailuresPassThrough) {
  // The fail points are call numbers counted from the start, so the current count plus one means
  // the next call.
  peer.state().failWriteAt = peer.state().writeCalls + 1;
  EXPECT_THROW(framer.send(Bytes{0x80, 0x01}), KVOSerialPortException);
  peer.state().failReadAt = peer.state().readCalls + 1;
  EXPECT_THROW(framer.response(), KVOSerialPortException);
  ASSERT_TRUE(framer.disconnect());
  // Written as try and catch because the message is checked too, not just the exception's type.
  try {
    framer.response();
    FAIL() << "response on a closed port must throw";
  } catch (const KVOSerialPortException& e) {
    EXPECT_STREQ(e.what(), "Port is not open");
  }
}

TEST(HdlcLink, ConnectAndDisconnect) {
  SpinelPeer peer;
  HdlcLiteProtocolInterface framer;
  EXPECT_EQ(framer.getTimeout(), HdlcLiteProtocolInterface::TIMEOUT_RESPONSE_DEFAULT);
  EXPECT_EQ(framer.port(), nullptr);
  // Without a port, disconnect reports false while send and response throw.
  EXPECT_FALSE(framer.disconnect());  // no port yet
  EXPECT_THROW(framer.send(Bytes{0x80, 0x01}), KVOSerialPortException);
  EXPECT_THROW(framer.response(), KVOSerialPortException);

  framer.setTimeout(0.25);
  ASSERT_TRUE(framer.connect("mem0", 230400));
  ASSERT_NE(framer.port(), nullptr);
  EXPECT_TRUE(framer.port()->isOpened());
  EXPECT_EQ(peer.state().baudrate, 230400);

  // A second connect replaces the port: the old one is closed before the new one opens.
  const int closesBefore = peer.state().closeCalls;
  ASSERT_TRUE(framer.connect("mem0"));
  EXPECT_EQ(peer.state().closeCalls, closesBefore + 1);
  EXPECT_EQ(peer.state().openCalls, 2);
  EXPECT_TRUE(peer.state().opened);
  // The second connect gave no speed, so the default applies and the 230400 of the first is not
  // kept.
  EXPECT_EQ(peer.state().baudrate, 115200);
  EXPECT_EQ(framer.getTimeout(), 0.25);  // kept across connects

  EXPECT_TRUE(framer.disconnect());
  EXPECT_FALSE(peer.state().opened);

  peer.state().failOpenAt = peer.state().openCalls + 1;
  // Failures to open or close come back as false, unlike those of send and response, which throw.
  EXPECT_FALSE(framer.connect("mem0"));  // the port raised "Can't open port"

  ASSERT_TRUE(framer.connect("mem0"));
  peer.state().failCloseAt = peer.state().closeCalls + 1;
  EXPECT_FALSE(framer.disconnect());
}

// The wait rule comes from whoever makes the framer: it is asked at every empty read, and when it
// says so the wait ends there, the bytes read so far judged as a frame.
TEST(HdlcLink, WaitEndsWhenItsMakerSaysSo) {
  SpinelPeer peer;
  int asked = 0;
  // The rule says stop at its third question. It holds asked by reference, which lets the test
  // count the questions and start the count anew.
  HdlcLiteProtocolInterface framer([&asked] { return ++asked >= 3; });
  ASSERT_TRUE(framer.connect("mem0"));
  framer.setTimeout(3600);  // only the rule can end these waits
  EXPECT_EQ(framer.response().status, STATUS_TIMEOUT);
  EXPECT_EQ(asked, 3);
  // Without this the count would already be past three, and the rule would end the next wait at
  // its first empty read.
  asked = 0;
  peer.state().pushInput(Bytes{0x7E, 0x80, 0x01, 0x02, 0x92});
  // The closing flag is missing, but 80 01 with FCS 02 92 is complete, so the bytes pass when the
  // wait ends. The input below lacks the FCS and fails.
  EXPECT_EQ(framer.response().raw, (Bytes{0x80, 0x01}));
  asked = 0;
  peer.state().pushInput(Bytes{0x7E, 0x80, 0x01});
  EXPECT_EQ(framer.response().status, STATUS_INVALID_CRC);
}

// ---------------------------------------------------------------------------------------------
// Streaming decoder.

std::vector<Bytes> decodeAll(HdlcDecoder& decoder, const Bytes& wire) {
  // Each frame is taken right after its event, before the next byte is pushed. Bad frames leave no
  // trace here, so callers check badFrames() as well; the decoder keeps its state between calls.
  std::vector<Bytes> frames;
  for (std::uint8_t b : wire) {
    if (decoder.push(b) == HdlcDecoder::Event::Frame) frames.push_back(decoder.takeFrame());
  }
  return frames;
}

TEST(HdlcDecoderTest, GoldenAndRandomRoundTrips) {
  HdlcDecoder decoder;
  for (const auto& c : GOLDEN) {
    EXPECT_EQ(decodeAll(decoder, c.frame), std::vector<Bytes>{c.payload});
  }
  // The fixed seed repeats the same payloads from run to run, so a failure can be reproduced.
  std::mt19937 rng(1662);
  // The distributions use int because the standard does not allow them on byte types. Length 0 is
  // included, so empty payloads travel among the others.
  std::uniform_int_distribution<int> byte(0, 255), length(0, 300);
  std::vector<Bytes> sent;
  Bytes wire;
  for (int i = 0; i < 200; ++i) {
    Bytes payload(static_cast<std::size_t>(length(rng)));
    for (auto& b : payload) b = static_cast<std::uint8_t>(byte(rng));
    sent.push_back(payload);
    const Bytes frame = hdlcEncode(payload);
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(decodeAll(decoder, wire), sent);
  // The frames stand back to back, so each closing flag is followed by an opening one; that empty
  // gap must count neither as a frame nor as a bad one.
  EXPECT_EQ(decoder.badFrames(), 0u);
}

TEST(HdlcDecoderTest, BadFramesAreCountedAndDropped) {
  HdlcDecoder decoder;
  const Bytes good = hdlcEncode(Bytes{0x80, 0x01});
  Bytes bad = good;
  bad[1] ^= 0x40;
  const Bytes wire =
      concat({{0x7E, 0x7E}, bad, good, {0x55}, good, encodeEscaping({0x11}, {0x11})});
  // The stray 0x55 is a frame of its own, ended by the next opening flag.
  const std::vector<Bytes> expected = {{0x80, 0x01}, {0x80, 0x01}, {0x11}};
  EXPECT_EQ(decodeAll(decoder, wire), expected);
  // One is the frame with the flipped byte, the other the stray 0x55. The flag that ends the 0x55
  // also opens the good frame after it, which is why that frame is not lost.
  EXPECT_EQ(decoder.badFrames(), 2u);
}

TEST(HdlcDecoderTest, ResetDropsAPartialFrame) {
  HdlcDecoder decoder;
  const Bytes good = hdlcEncode(Bytes{0x81, 0x02, 0x01});
  // Four bytes are the flag and the payload 81 02 01, stopping just before the FCS.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(decoder.push(good[i]), HdlcDecoder::Event::None);
  decoder.reset();
  EXPECT_EQ(decodeAll(decoder, good), (std::vector<Bytes>{{0x81, 0x02, 0x01}}));
  // Reset forgets the partial frame without counting it as bad. Had it been kept, the next opening
  // flag would have ended it as a bad frame.
  EXPECT_EQ(decoder.badFrames(), 0u);
}

// What a reader with a deadline sees: events byte by byte, then finish where the deadline fell.
TEST(HdlcDecoderTest, EventsAndFinish) {
  using Event = HdlcDecoder::Event;
  struct Case {
    const char* name;
    Bytes wire;
    Event last;      // the event of the last byte
    Event atFinish;  // finish after it
    std::optional<Bytes> payload;
  };
  const Bytes good = hdlcEncode(Bytes{0x80, 0x01});
  Bytes bad = good;
  bad[2] ^= 0x01;
  const Case cases[] = {
      {"whole frame", good, Event::Frame, Event::None, Bytes{0x80, 0x01}},
      {"closing flag missing", {0x7E, 0x80, 0x01, 0x02, 0x92}, Event::None, Event::Frame, Bytes{0x80, 0x01}},
      {"bad FCS", bad, Event::BadFrame, Event::None, std::nullopt},
      {"frame cut short", {0x7E, 0x80, 0x01}, Event::None, Event::BadFrame, std::nullopt},
      {"single byte", {0x7E, 0x0F}, Event::None, Event::BadFrame, std::nullopt},
      {"only flags", {0x7E, 0x7E}, Event::None, Event::None, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case, as some of them end in the middle of a frame.
    HdlcDecoder decoder;
    Event event = Event::None;
    std::optional<Bytes> payload;
    for (std::uint8_t b : c.wire) {
      event = decoder.push(b);
      if (event == Event::Frame) payload = decoder.takeFrame();
    }
    EXPECT_EQ(event, c.last);
    // Finish judges the bytes gathered since the last flag: a matching FCS gives Frame, anything
    // else BadFrame, and no bytes at all None.
    const Event finished = decoder.finish();
    if (finished == Event::Frame) payload = decoder.takeFrame();
    EXPECT_EQ(finished, c.atFinish);
    EXPECT_EQ(payload, c.payload);
  }
}

TEST(HdlcDecoderTest, DroppedEscapeTakesNoByte) {
  HdlcDecoder decoder;
  for (std::uint8_t b : {0x7E, 0x80, 0x01, 0x7D}) EXPECT_EQ(decoder.push(b), HdlcDecoder::Event::None);
  EXPECT_TRUE(decoder.escapePending());
  // The next byte must now be taken as it is. With the escape still pending, 02 would become 22
  // and the FCS would not match.
  decoder.dropEscape();
  EXPECT_FALSE(decoder.escapePending());
  for (std::uint8_t b : {0x02, 0x92}) decoder.push(b);
  EXPECT_EQ(decoder.push(0x7E), HdlcDecoder::Event::Frame);
  EXPECT_EQ(decoder.takeFrame(), (Bytes{0x80, 0x01}));
}

}  // namespace
}  // namespace kvo
