// Serial API checksums: the frame checksum and the extended frames' CRC-16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kvo_aux/bytes.hpp"

namespace kvo {

// Checksum of a normal Serial API frame: 0xFF XORed with every byte in order.
std::uint8_t Checksum(ByteView data);
// Polynomial of the extended frames' CRC-16 (bits most significant first, no reflection).
inline constexpr std::uint16_t CRC_POLY = 0x1021;
// Runs the CRC-16 from crc over llen bytes of data starting at offset; a position at or past the
// end of data counts as the byte 0xFF. From 0x1D0F it is CRC-16/AUG-CCITT ("123456789": 0xE5CC).
std::uint16_t calcSigmaCRC16(std::uint16_t crc, ByteView data, std::size_t offset, std::size_t llen);

}  // namespace kvo
