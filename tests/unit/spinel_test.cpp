// Spinel command layer: packed integers, request bytes, and every status rule of get, set and
// reset against answers scripted on the in-memory line.

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "open_thread/spinel.hpp"
#include "support/log_capture.hpp"
#include "support/spinel_peer.hpp"

namespace kvo {
namespace {

using test::SpinelPeer;
using S = SpinelProtocolInterface;

std::string hex(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += fmt::format("{:02X} ", b);
  return text;
}

TEST(SpinelPacked, GoldenValues) {
  const struct {
    std::uint64_t value;
    Bytes packed;
  } cases[] = {
      {0, {0x00}},          {1, {0x01}},          {127, {0x7F}},
      {128, {0x80, 0x01}},  {300, {0xAC, 0x02}},  {15360, {0x80, 0x78}},
      {15368, {0x88, 0x78}}, {16384, {0x80, 0x80, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hex(spinelPackUint(c.value)), hex(c.packed));
    EXPECT_EQ(S::_encode(c.value), c.packed);
    Bytes withRest = c.packed;
    withRest.push_back(0xAB);
    const auto unpacked = spinelUnpackUint(withRest);
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(unpacked->value, c.value);
    EXPECT_EQ(unpacked->data, Bytes{0xAB});
  }
}

TEST(SpinelPacked, DecodingEdges) {
  EXPECT_FALSE(spinelUnpackUint({}).has_value());
  EXPECT_FALSE(S::_decode({}).has_value());

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Bytes packedMax = spinelPackUint(max);
  EXPECT_EQ(packedMax.size(), 10u);
  EXPECT_EQ(spinelUnpackUint(packedMax)->value, max);

  // No byte with bit 7 clear: decoded to the end, nothing left.
  const Bytes open = {0x81, 0x82};
  const auto u = spinelUnpackUint(open);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->value, 0x01u | (0x02u << 7));
  EXPECT_TRUE(u->data.empty());

  // A long run of continuation bytes: groups past bit 63 are dropped.
  Bytes run(100, 0x80);
  run.push_back(0x05);
  run.push_back(0x07);
  const auto r = spinelUnpackUint(run);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value, 0u);
  EXPECT_EQ(r->data, Bytes{0x07});
  Bytes ones(12, 0xFF);
  EXPECT_EQ(spinelUnpackUint(ones)->value, max);
}

// A Spinel layer on a framer connected to the memory line, short response time-out.
class SpinelExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(spinel.connect("mem0"));
    spinel.setTimeout(0.05);
  }
  SpinelPeer peer;
  HdlcLiteProtocolInterface framer;
  SpinelProtocolInterface spinel{framer};
};

TEST_F(SpinelExchange, RequestBytes) {
  // The reset is answered by the restart notice, the rest by LAST_STATUS OK.
  peer.respond([](const Bytes& request) {
    return hdlcEncode(request.front() == S::HEADER_ASYNC ? Bytes{0x80, 0x06, 0x00, 0x72} : Bytes{0x81, 0x06, 0x00, 0x00});
  });
  EXPECT_TRUE(spinel.reset());
  spinel.getProp(S::PROP_PROTOCOL_VERSION, {}, 2);
  spinel.getProp(S::SPINEL_PROP_VENDOR_BOARD_INFO);
  spinel.setProp(S::SPINEL_PROP_VENDOR_UART, Bytes{0x00, 0xC2, 0x01, 0x00});
  spinel.setProp(S::SPINEL_PROP_VENDOR_SOFT_RESET);
  spinel._send_cmd(S::HEADER_DEFAULT, 300, Bytes{0x7E});
  const std::vector<Bytes> expected = {
      {0x80, 0x01},
      {0x81, 0x02, 0x01},
      {0x81, 0x02, 0x81, 0x78},
      {0x81, 0x03, 0x86, 0x78, 0x00, 0xC2, 0x01, 0x00},
      {0x81, 0x03, 0x83, 0x78},
      {0x81, 0xAC, 0x02, 0x7E},
  };
  EXPECT_EQ(peer.requests(), expected);
  // The reset goes out as the worked frame.
  const Bytes& wire = peer.state().written;
  EXPECT_EQ(hex(Bytes(wire.begin(), wire.begin() + 6)), "7E 80 01 02 92 7E ");
}

enum class Op { Get, Set };

struct StatusCase {
  const char* name;
  Op op;
  std::uint64_t key;
  std::optional<std::size_t> lenght;
  std::optional<Bytes> answer;  // payload framed on the line; nothing: silence
  SpinelResult expected;
};

TEST_F(SpinelExchange, StatusRules) {
  const auto none = std::nullopt;
  const Bytes noBytes;
  const StatusCase cases[] = {
      // Get.
      {"protocol version", Op::Get, 1, 2, Bytes{0x81, 0x06, 0x01, 0x04, 0x03},
       {STATUS_SUCCESS, Bytes{0x81, 0x06, 0x01, 0x04, 0x03}, 1, Bytes{0x04, 0x03}, none}},
      {"vendor board info", Op::Get, 0x3C01, none, Bytes{0x81, 0x06, 0x81, 0x78, 0xAA, 0xBB},
       {STATUS_SUCCESS, Bytes{0x81, 0x06, 0x81, 0x78, 0xAA, 0xBB}, 15361, Bytes{0xAA, 0xBB},
        none}},
      {"generic adapter answers LAST_STATUS", Op::Get, 0x3C00, none,
       Bytes{0x81, 0x06, 0x00, 0x02},
       {STATUS_NO_CMP_KEY, Bytes{0x81, 0x06, 0x00, 0x02}, 0, Bytes{0x02}, none}},
      {"generic adapter, length expected", Op::Get, 0x3C00, 32, Bytes{0x81, 0x06, 0x00, 0x02},
       {STATUS_WRONG_LEN_PAYLOAD, Bytes{0x81, 0x06, 0x00, 0x02}, 0, Bytes{0x02}, none}},
      {"wrong length", Op::Get, 1, 2, Bytes{0x81, 0x06, 0x01, 0x04},
       {STATUS_WRONG_LEN_PAYLOAD, Bytes{0x81, 0x06, 0x01, 0x04}, 1, Bytes{0x04}, none}},
      {"other key, right length", Op::Get, 2, 2, Bytes{0x81, 0x06, 0x01, 0x04, 0x03},
       {STATUS_NO_CMP_KEY, Bytes{0x81, 0x06, 0x01, 0x04, 0x03}, 1, Bytes{0x04, 0x03}, none}},
      {"key but no value", Op::Get, 0, none, Bytes{0x81, 0x06, 0x00},
       {STATUS_PAYLOAD_NONE, Bytes{0x81, 0x06, 0x00}, none, none, none}},
      {"two bytes", Op::Get, 1, none, Bytes{0x81, 0x06},
       {STATUS_WRONG_LEN, Bytes{0x81, 0x06}, none, none, none}},
      {"empty answer", Op::Get, 1, none, noBytes, {STATUS_WRONG_LEN, noBytes, none, none, none}},
      {"command never ends", Op::Get, 1, none, Bytes{0x81, 0x86, 0x87, 0x88},
       {STATUS_PAYLOAD_NONE, Bytes{0x81, 0x86, 0x87, 0x88}, none, none, none}},
      {"key never ends", Op::Get, 1, none, Bytes{0x81, 0x06, 0x81, 0xF8},
       {STATUS_PAYLOAD_NONE, Bytes{0x81, 0x06, 0x81, 0xF8}, none, none, none}},
      {"not a PROP_VALUE_IS", Op::Get, 1, none, Bytes{0x81, 0x07, 0x05},
       {STATUS_NO_CMP_KEY, Bytes{0x81, 0x07, 0x05}, none, Bytes{0x05}, none}},
      {"silence", Op::Get, 1, 2, none, {STATUS_TIMEOUT, none, none, none, none}},
      // Set.
      {"LAST_STATUS OK", Op::Set, 0x3C06, none, Bytes{0x81, 0x06, 0x00, 0x00},
       {STATUS_SUCCESS, Bytes{0x81, 0x06, 0x00, 0x00}, 0, noBytes, 0}},
      {"restart notice", Op::Set, 0x3C03, none, Bytes{0x80, 0x06, 0x00, 0x72},
       {STATUS_LAST_STATUS, Bytes{0x80, 0x06, 0x00, 0x72}, 0, noBytes, 114}},
      {"OK with extra bytes", Op::Set, 0x3C02, none, Bytes{0x81, 0x06, 0x00, 0x00, 0xAA},
       {STATUS_WRONG_LEN_PAYLOAD, Bytes{0x81, 0x06, 0x00, 0x00, 0xAA}, 0, Bytes{0xAA}, 0}},
      {"error with extra bytes", Op::Set, 0x3C02, none, Bytes{0x81, 0x06, 0x00, 0x05, 0xAA},
       {STATUS_LAST_STATUS, Bytes{0x81, 0x06, 0x00, 0x05, 0xAA}, 0, Bytes{0xAA}, 5}},
      {"packed status value", Op::Set, 0x3C02, none, Bytes{0x81, 0x06, 0x00, 0xAC, 0x02},
       {STATUS_LAST_STATUS, Bytes{0x81, 0x06, 0x00, 0xAC, 0x02}, 0, noBytes, 300}},
      {"own key, value 0", Op::Set, 0x3C06, none, Bytes{0x81, 0x06, 0x86, 0x78, 0x00},
       {STATUS_NO_CMP_KEY, Bytes{0x81, 0x06, 0x86, 0x78, 0x00}, 0x3C06, noBytes, 0}},
      {"own key, value 0 and more", Op::Set, 0x3C06, none,
       Bytes{0x81, 0x06, 0x86, 0x78, 0x00, 0x01},
       {STATUS_WRONG_LEN_PAYLOAD, Bytes{0x81, 0x06, 0x86, 0x78, 0x00, 0x01}, 0x3C06, Bytes{0x01},
        0}},
      {"own key, value 5", Op::Set, 0x3C06, none, Bytes{0x81, 0x06, 0x86, 0x78, 0x05},
       {STATUS_LAST_STATUS, Bytes{0x81, 0x06, 0x86, 0x78, 0x05}, 0x3C06, noBytes, 5}},
      {"not a PROP_VALUE_IS", Op::Set, 0x3C06, none, Bytes{0x81, 0x07, 0x00},
       {STATUS_NO_CMP_KEY, Bytes{0x81, 0x07, 0x00}, none, noBytes, 0}},
      {"set, key but no value", Op::Set, 0x3C06, none, Bytes{0x81, 0x06, 0x00},
       {STATUS_PAYLOAD_NONE, Bytes{0x81, 0x06, 0x00}, none, none, none}},
      {"set, silence", Op::Set, 0x3C06, none, none, {STATUS_TIMEOUT, none, none, none, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      peer.answerAlways(*c.answer);
    } else {
      peer.silence();
    }
    const SpinelResult r =
        c.op == Op::Get ? spinel.getProp(c.key, {}, c.lenght) : spinel.setProp(c.key);
    EXPECT_EQ(r.status, c.expected.status) << statusName(r.status);
    EXPECT_EQ(r.raw, c.expected.raw);
    EXPECT_EQ(r.key, c.expected.key);
    EXPECT_EQ(r.payload, c.expected.payload);
    EXPECT_EQ(r.status_setProp, c.expected.status_setProp);
  }
}

TEST_F(SpinelExchange, BadFrameGivesTheFramerStatusAlone) {
  Bytes frame = hdlcEncode(Bytes{0x81, 0x06, 0x01, 0x04, 0x03});
  frame[3] ^= 0x01;
  peer.respond([frame](const Bytes&) { return frame; });
  const SpinelResult r = spinel.getProp(S::PROP_PROTOCOL_VERSION, {}, 2);
  EXPECT_EQ(r.status, STATUS_INVALID_CRC);
  EXPECT_FALSE(r.raw || r.key || r.payload || r.status_setProp);
}

// A restart notice left in the line's input is no answer to the next request: it is skipped.
TEST_F(SpinelExchange, StaleRestartNoticeIsSkipped) {
  peer.state().pushInput(hdlcEncode(Bytes{0x80, 0x06, 0x00, 0x72}));
  peer.answerAlways({0x81, 0x06, 0x01, 0x04, 0x03});
  EXPECT_EQ(spinel.getProp(S::PROP_PROTOCOL_VERSION, {}, 2).status, STATUS_SUCCESS);
  EXPECT_EQ(spinel.getProp(S::PROP_PROTOCOL_VERSION, {}, 2).status, STATUS_SUCCESS);
  EXPECT_TRUE(peer.state().input.empty());
}

// Frames an OpenThread co-processor sends unasked, with transaction 0.
const Bytes RESTART_SOFTWARE = {0x80, 0x06, 0x00, 0x72};
const Bytes RESTART_POWER_ON = {0x80, 0x06, 0x00, 0x70};
const Bytes STATUS_NOMEM_NOTICE = {0x80, 0x06, 0x00, 0x0B};  // LAST_STATUS NOMEM: notices were dropped
// A received radio frame (PROP_VALUE_IS of STREAM_RAW 0x71): length, an acknowledgement's PSDU,
// RSSI, noise floor, flags, then the PHY data (channel, LQI, timestamp).
const Bytes RECEIVED_FRAME = {0x80, 0x06, 0x71, 0x05, 0x00, 0x02, 0x00, 0x2A, 0x5B, 0xC3, 0xC4, 0x80, 0x00, 0x00,
                              0x0A, 0x00, 0x0B, 0xFF, 0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes LAST_STATUS_OK = {0x81, 0x06, 0x00, 0x00};
const Bytes PROTOCOL_VERSION = {0x81, 0x06, 0x01, 0x04, 0x03};

enum class Request { Reset, Get, Set };

// What the co-processor sends after one request, and what the exchange makes of it.
struct AnswerSequence {
  const char* name;
  Request request;
  std::uint64_t key;     // get and set
  std::vector<Bytes> frames;  // payloads, each framed, all sent at once after the request
  int status;
  std::optional<Bytes> raw;  // the frame taken as the answer
  std::optional<std::uint64_t> status_setProp;
};

void PrintTo(const AnswerSequence& c, std::ostream* os) { *os << c.name; }

class AnswerAmongFrames : public SpinelExchange, public ::testing::WithParamInterface<AnswerSequence> {};

TEST_P(AnswerAmongFrames, IsFoundWithinTheRequestsTimeOut) {
  const AnswerSequence& c = GetParam();
  peer.respond([&c](const Bytes&) {
    Bytes wire;
    for (const Bytes& frame : c.frames) {
      const Bytes framed = hdlcEncode(frame);
      wire.insert(wire.end(), framed.begin(), framed.end());
    }
    return wire;
  });
  SpinelResult r{STATUS_SUCCESS, {}, {}, {}, {}};
  switch (c.request) {
    case Request::Reset:
      r = spinel._send_cmd(S::HEADER_ASYNC, S::CMD_RESET, {}, {}, true);
      EXPECT_EQ(spinel.reset(), c.status == STATUS_SUCCESS);
      break;
    case Request::Get:
      r = spinel.getProp(c.key);
      break;
    case Request::Set:
      r = spinel.setProp(c.key, Bytes{0x00, 0x80, 0x07, 0x00});
      break;
  }
  EXPECT_EQ(r.status, c.status) << statusName(r.status);
  EXPECT_EQ(r.raw, c.raw);
  EXPECT_EQ(r.status_setProp, c.status_setProp);
}

const Bytes BEFORE_RIGHT_TID = {0x82, 0x06, 0x01, 0x09, 0x09};  // transaction 2: another request's answer
const Bytes OTHER_INTERFACE = {0x91, 0x06, 0x01, 0x09, 0x09};    // interface 1, transaction 1
const Bytes NOT_SPINEL = {0x41, 0x06, 0x01, 0x09, 0x09};         // flag bits 01
const auto none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Sequences, AnswerAmongFrames,
    ::testing::Values(
        // Gets skip every frame of transaction 0, restart notices included.
        AnswerSequence{"get_after_stale_restart_notice", Request::Get, 1, {RESTART_SOFTWARE, PROTOCOL_VERSION},
                       STATUS_SUCCESS, PROTOCOL_VERSION, none},
        AnswerSequence{"get_after_received_frames", Request::Get, 1,
                       {RECEIVED_FRAME, RECEIVED_FRAME, STATUS_NOMEM_NOTICE, RECEIVED_FRAME, PROTOCOL_VERSION},
                       STATUS_SUCCESS, PROTOCOL_VERSION, none},
        AnswerSequence{"get_after_short_unsolicited_frame", Request::Get, 1, {Bytes{0x80, 0x06}, PROTOCOL_VERSION},
                       STATUS_SUCCESS, PROTOCOL_VERSION, none},
        AnswerSequence{"get_after_wrong_transaction", Request::Get, 1, {BEFORE_RIGHT_TID, PROTOCOL_VERSION},
                       STATUS_SUCCESS, PROTOCOL_VERSION, none},
        AnswerSequence{"get_after_other_interface", Request::Get, 1, {OTHER_INTERFACE, PROTOCOL_VERSION},
                       STATUS_SUCCESS, PROTOCOL_VERSION, none},
        AnswerSequence{"get_after_frame_that_is_no_spinel", Request::Get, 1, {NOT_SPINEL, PROTOCOL_VERSION},
                       STATUS_SUCCESS, PROTOCOL_VERSION, none},
        AnswerSequence{"get_only_unsolicited_frames", Request::Get, 1,
                       {RESTART_SOFTWARE, RECEIVED_FRAME, RESTART_POWER_ON}, STATUS_TIMEOUT, none, none},
        AnswerSequence{"get_only_wrong_transactions", Request::Get, 1, {BEFORE_RIGHT_TID, BEFORE_RIGHT_TID},
                       STATUS_TIMEOUT, none, none},
        // An answer of the request's transaction is taken whatever it holds; one too short for a
        // header cannot be told apart and is taken too.
        AnswerSequence{"get_short_answer_after_notice", Request::Get, 1, {RECEIVED_FRAME, Bytes{0x81, 0x06}},
                       STATUS_WRONG_LEN, Bytes{0x81, 0x06}, none},
        AnswerSequence{"get_empty_frame_after_notice", Request::Get, 1, {RECEIVED_FRAME, Bytes{}},
                       STATUS_WRONG_LEN, Bytes{}, none},
        AnswerSequence{"get_first_of_two_answers", Request::Get, 1, {PROTOCOL_VERSION, Bytes{0x81, 0x06, 0x01, 0x05, 0x05}},
                       STATUS_SUCCESS, PROTOCOL_VERSION, none},
        // Ordinary sets skip restart notices too: the bootloader trigger is acknowledged first.
        AnswerSequence{"uart_set_after_restart_notice", Request::Set, 0x3C06, {RESTART_SOFTWARE, LAST_STATUS_OK},
                       STATUS_SUCCESS, LAST_STATUS_OK, 0},
        AnswerSequence{"bootloader_trigger_after_restart_notice", Request::Set, 0x3C05,
                       {RESTART_SOFTWARE, LAST_STATUS_OK}, STATUS_SUCCESS, LAST_STATUS_OK, 0},
        // Restarting sets take the restart notice or the answer of their transaction, whichever
        // comes first, and skip every other frame.
        AnswerSequence{"soft_reset_after_received_frame", Request::Set, 0x3C03, {RECEIVED_FRAME, RESTART_SOFTWARE},
                       STATUS_LAST_STATUS, RESTART_SOFTWARE, 114},
        AnswerSequence{"soft_reset_after_unsolicited_error", Request::Set, 0x3C03,
                       {STATUS_NOMEM_NOTICE, RESTART_SOFTWARE}, STATUS_LAST_STATUS, RESTART_SOFTWARE, 114},
        AnswerSequence{"soft_reset_answered_in_its_transaction", Request::Set, 0x3C03,
                       {RECEIVED_FRAME, LAST_STATUS_OK, RESTART_SOFTWARE}, STATUS_SUCCESS, LAST_STATUS_OK, 0},
        AnswerSequence{"update_trigger_after_received_frame", Request::Set, 0x3C08, {RECEIVED_FRAME, LAST_STATUS_OK},
                       STATUS_SUCCESS, LAST_STATUS_OK, 0},
        AnswerSequence{"se_trigger_answered_by_power_on_notice", Request::Set, 0x3C04,
                       {BEFORE_RIGHT_TID, RESTART_POWER_ON}, STATUS_LAST_STATUS, RESTART_POWER_ON, 112},
        AnswerSequence{"soft_reset_only_received_frames", Request::Set, 0x3C03, {RECEIVED_FRAME, RECEIVED_FRAME},
                       STATUS_TIMEOUT, none, none},
        // The reset carries transaction 0: a status of transaction 0 answers it, a restart notice or
        // an error value; received frames and other transactions do not.
        AnswerSequence{"reset_after_received_frames", Request::Reset, 0,
                       {RECEIVED_FRAME, RECEIVED_FRAME, RESTART_POWER_ON}, STATUS_SUCCESS, RESTART_POWER_ON, none},
        AnswerSequence{"reset_after_other_transaction_takes_an_error_status", Request::Reset, 0,
                       {LAST_STATUS_OK, RECEIVED_FRAME, STATUS_NOMEM_NOTICE, RESTART_SOFTWARE}, STATUS_SUCCESS,
                       STATUS_NOMEM_NOTICE, none},
        AnswerSequence{"reset_only_received_frames", Request::Reset, 0, {RECEIVED_FRAME}, STATUS_TIMEOUT, none,
                       none}),
    [](const ::testing::TestParamInfo<AnswerSequence>& info) { return std::string(info.param.name); });

// A frame that fails the FCS test ends the exchange with that status, also after skipped frames.
TEST_F(SpinelExchange, BadFrameAfterANoticeGivesTheFramerStatus) {
  Bytes wire = hdlcEncode(RECEIVED_FRAME);
  Bytes bad = hdlcEncode(PROTOCOL_VERSION);
  bad[3] ^= 0x01;
  wire.insert(wire.end(), bad.begin(), bad.end());
  peer.respond([wire](const Bytes&) { return wire; });
  const SpinelResult r = spinel.getProp(S::PROP_PROTOCOL_VERSION, {}, 2);
  EXPECT_EQ(r.status, STATUS_INVALID_CRC);
  EXPECT_FALSE(r.raw || r.key || r.payload || r.status_setProp);
}

// Each skipped frame leaves a DEBUG record: what the exchange waits for, why the frame is not it,
// and the frame's first 24 bytes.
TEST_F(SpinelExchange, SkippedFramesAreLogged) {
  const auto wire = [](std::initializer_list<Bytes> frames) {
    Bytes out;
    for (const Bytes& frame : frames) {
      const Bytes framed = hdlcEncode(frame);
      out.insert(out.end(), framed.begin(), framed.end());
    }
    return out;
  };
  const Bytes setAnswers = wire({RECEIVED_FRAME, BEFORE_RIGHT_TID, OTHER_INTERFACE, NOT_SPINEL, LAST_STATUS_OK});
  const Bytes resetAnswers = wire({LAST_STATUS_OK, RESTART_SOFTWARE});
  peer.respond([&](const Bytes& request) { return request.front() == S::HEADER_ASYNC ? resetAnswers : setAnswers; });
  test::LogCapture log(LOG_DEBUG);
  EXPECT_EQ(spinel.setProp(S::SPINEL_PROP_VENDOR_SOFT_RESET).status, STATUS_SUCCESS);
  EXPECT_TRUE(spinel.reset());
  std::vector<std::string> skipped;
  for (const std::string& record : log.records()) {
    if (record.starts_with("DEBUG:Skipped")) skipped.push_back(record);
  }
  const std::string set = "DEBUG:Skipped a frame while waiting for the answer to transaction 1 or the restart notice ";
  const std::vector<std::string> expected = {
      set + "(unsolicited, transaction 0): 80 06 71 05 00 02 00 2A 5B C3 C4 80 00 00 0A 00 0B FF 40 42 0F 00 00 00 "
            "... (26 bytes)",
      set + "(transaction 2): 82 06 01 09 09",
      set + "(interface 1): 91 06 01 09 09",
      set + "(not a Spinel frame): 41 06 01 09 09",
      "DEBUG:Skipped a frame while waiting for the restart notice (transaction 1): 81 06 00 00",
  };
  EXPECT_EQ(skipped, expected);
}

// A co-processor that never stops streaming holds a request no longer than its time-out: frames
// that are not the answer do not restart the wait. The stream has no gap, so the deadline may
// fall inside a frame (STATUS_INVALID_CRC, the framer's status for a frame cut short) or between
// two (STATUS_TIMEOUT). Were the time-out counted per frame, the exchange would read the whole
// bounded stream before it ended.
TEST_F(SpinelExchange, EndlessStreamEndsTheRequestAtItsTimeOut) {
  constexpr std::size_t STREAM_BOUND = 1'000'000;
  const Bytes notice = hdlcEncode(RECEIVED_FRAME);
  std::size_t sent = 0;
  peer.state().onEmptyRead = [&](MemoryLineState& state) {
    if (sent < STREAM_BOUND) {
      ++sent;
      state.pushInput(notice);
    }
  };
  const SpinelResult r = spinel.getProp(S::PROP_PROTOCOL_VERSION, {}, 2);
  peer.state().onEmptyRead = nullptr;
  EXPECT_TRUE(r.status == STATUS_TIMEOUT || r.status == STATUS_INVALID_CRC) << statusName(r.status);
  EXPECT_GT(sent, 1u);
  EXPECT_LT(sent, STREAM_BOUND);
}

// The reset is answered by a status of transaction 0: the restart notice, whatever reason it
// gives, or an error value; received frames and other transactions are not its answer.
TEST_F(SpinelExchange, ResetTakesAStatusOfTransactionZero) {
  const struct {
    std::optional<Bytes> answer;
    bool ok;
  } cases[] = {
      {Bytes{0x80, 0x06, 0x00, 0x72}, true},  // software
      {Bytes{0x80, 0x06, 0x00, 0x70}, true},  // power-on, as OpenThread's RCP answers
      {Bytes{0x80, 0x06, 0x00, 0x7F}, true},  // the last value of the reset range
      {Bytes{0x80, 0x06, 0x00, 0x05}, true},  // an error value answers a reset too
      {Bytes{0x80, 0x06, 0x00, 0x80, 0x01}, true},  // 128: past the reset range, still a status
      {Bytes{0x80, 0x06, 0x71, 0x00}, false},  // another property
      {Bytes{0x81, 0x06, 0x00, 0x72}, false},  // another transaction
      {Bytes{0x81, 0x02, 0x01}, false},
      {Bytes{0x80, 0x06}, false},
      {Bytes{0x80, 0x06, 0x00}, false},
      {Bytes{}, false},  // no header: taken, and too short
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? hex(*c.answer) : "silence");
    if (c.answer) {
      peer.answerAlways(*c.answer);
    } else {
      peer.silence();
    }
    EXPECT_EQ(spinel.reset(), c.ok);
  }
}

TEST_F(SpinelExchange, PassThroughToTheFramer) {
  spinel.setTimeout(0.125);
  EXPECT_EQ(framer.getTimeout(), 0.125);
  framer.setTimeout(0.5);
  EXPECT_EQ(spinel.getTimeout(), 0.5);
  EXPECT_TRUE(spinel.disconnect());
  EXPECT_FALSE(peer.state().opened);
  EXPECT_THROW(spinel.setProp(S::SPINEL_PROP_VENDOR_FLASH), KVOSerialPortException);
  EXPECT_TRUE(spinel.connect("mem0", 9600));
  EXPECT_EQ(peer.state().baudrate, 9600);
  peer.state().failReadAt = peer.state().readCalls + 1;
  EXPECT_THROW(spinel.reset(), KVOSerialPortException);
}

TEST(SpinelConstants, VendorProperties) {
  EXPECT_EQ(S::SPINEL_PROP_VENDOR_PROBE, 15360u);
  EXPECT_EQ(S::SPINEL_PROP_VENDOR_UPDATE, 15368u);
  EXPECT_EQ(statusName(STATUS_WRONG_LEN_PAYLOAD), "STATUS_WRONG_LEN_PAYLOAD");
  EXPECT_EQ(statusName(STATUS_CPC), "STATUS_CPC");
  EXPECT_EQ(statusName(13), "UNKNOWN");
  EXPECT_EQ(statusName(-1), "UNKNOWN");
}

}  // namespace
}  // namespace kvo
