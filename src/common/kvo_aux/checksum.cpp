// Checksums of the Serial API link: the XOR checksum of normal frames and the CRC-16 of extended
// frames (CRC-16/AUG-CCITT when run from 0x1D0F).
#include "common/kvo_aux.hpp"

namespace kvo {

std::uint8_t Checksum(ByteView data) {
  std::uint8_t sum = 0xFF;
  for (std::uint8_t byte : data) sum ^= byte;
  return sum;
}

std::uint16_t calcSigmaCRC16(std::uint16_t crc, ByteView data, std::size_t offset, std::size_t llen) {
  for (std::size_t i = 0; i < llen; ++i) {
    // Positions past the end read as erased flash: callers may run the CRC over a padded window.
    const std::size_t pos = offset + i;
    const std::uint8_t byte = pos < data.size() ? data[pos] : 0xFF;
    for (int bit = 7; bit >= 0; --bit) {
      const bool newBit = (((byte >> bit) & 1) != 0) != ((crc & 0x8000) != 0);
      crc = static_cast<std::uint16_t>(crc << 1);
      if (newBit) crc ^= CRC_POLY;
    }
  }
  return crc;
}

}  // namespace kvo
