// The Serial API checksums: the XOR checksum of normal frames and the CRC-16 of extended frames.
#include <string_view>

#include <gtest/gtest.h>

#include "common/kvo_aux.hpp"

namespace kvo {
namespace {

// Copies the characters without a terminating zero, so "123456789" gives the nine bytes that the
// CRC cases count.
Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The sum starts at 0xFF, so empty input gives 0xFF itself. For 03 00 08 the bytes combine to 0x0B
// and 0xFF ^ 0x0B = 0xF4; the leading 01 of that frame is not part of the input.
TEST(Checksum, XorFromFF) {
  struct Case {
    Bytes data;
    std::uint8_t sum;
  };
  const Case cases[] = {
      {{}, 0xFF},
      {{0x03, 0x00, 0x08}, 0xF4},  // the soft reset request 01 03 00 08 F4
      {{0x01}, 0xFE},              // a frame with LEN 1
      {{0xFF}, 0x00},
      {{0x19, 0x00, 0x2B, 0xAB, 0xCD, 0x00, 0x00, 0x11, 0x0B, 0x0F, 0x0E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0F,
        0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE},
       0x26},  // the radio test's modem request on channel 11
  };
  for (const auto& c : cases) EXPECT_EQ(Checksum(c.data), c.sum) << splitHexBuff(c.data);
}

// Both ends must reach one value: the sender runs over the marker 0x00 and the payload from
// 0x1D0F, the receiver over the payload alone from 0xCC9C, and both get 0x80A8.
TEST(Checksum, SigmaCrc16) {
  const Bytes digits = ascii("123456789");
  const Bytes shifted = ascii("xx123456789yy");
  struct Case {
    const char* name;
    std::uint16_t start;
    Bytes data;
    // `llen` may reach past the data; each missing position still counts, as a 0xFF byte.
    std::size_t offset, llen;
    std::uint16_t crc;
  };
  const Case cases[] = {
      {"AUG-CCITT check value", 0x1D0F, digits, 0, 9, 0xE5CC},
      {"window inside the data", 0x1D0F, shifted, 2, 9, 0xE5CC},
      {"marker byte 0x00 gives the receiver's start", 0x1D0F, {0x00}, 0, 1, 0xCC9C},
      {"receiver's start over nothing", 0xCC9C, {}, 0, 0, 0xCC9C},
      {"positions past the end read as 0xFF", 0x1D0F, {}, 0, 2, 0x99CF},
      {"two real 0xFF bytes", 0x1D0F, {0xFF, 0xFF}, 0, 2, 0x99CF},
      {"offset past the end", 0x1D0F, {0x00}, 5, 2, 0x99CF},
      {"receiver side of a payload", 0xCC9C, {0x01, 0x2A, 0x05}, 0, 3, 0x80A8},
      {"sender side of the same payload", 0x1D0F, {0x00, 0x01, 0x2A, 0x05}, 0, 4, 0x80A8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calcSigmaCRC16(c.start, c.data, c.offset, c.llen), c.crc) << c.name;
  }
}

}  // namespace
}  // namespace kvo
