// Spinel command layer: packed integers, request bytes, and every status rule of get, set and
// reset against answers scripted on the in-memory line.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "open_thread/spinel.hpp"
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
  peer.answerAlways({0x81, 0x06, 0x00, 0x00});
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
      {"not a PROP_VALUE_IS", Op::Get, 1, none, Bytes{0x80, 0x07, 0x05},
       {STATUS_NO_CMP_KEY, Bytes{0x80, 0x07, 0x05}, none, Bytes{0x05}, none}},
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

TEST_F(SpinelExchange, StaleRestartNoticeAnswersTheNextRequest) {
  peer.state().pushInput(hdlcEncode(Bytes{0x80, 0x06, 0x00, 0x72}));
  peer.answerAlways({0x81, 0x06, 0x01, 0x04, 0x03});
  EXPECT_EQ(spinel.getProp(S::PROP_PROTOCOL_VERSION, {}, 2).status, STATUS_WRONG_LEN_PAYLOAD);
  EXPECT_EQ(spinel.getProp(S::PROP_PROTOCOL_VERSION, {}, 2).status, STATUS_SUCCESS);
}

TEST_F(SpinelExchange, ResetAcceptsAnyWellFormedAnswer) {
  const struct {
    std::optional<Bytes> answer;
    bool ok;
  } cases[] = {
      {Bytes{0x80, 0x06, 0x00, 0x72}, true},
      {Bytes{0x80, 0x06, 0x00, 0x05}, true},  // LAST_STATUS with an error value
      {Bytes{0x81, 0x02, 0x01}, true},
      {Bytes{0x80, 0x06}, false},
      {Bytes{0x80, 0x06, 0x00}, false},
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
