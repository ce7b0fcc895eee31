// Serial API frame codecs: normal frames with the XOR checksum, extended frames with the CRC-16.
#include "common/kvo_sapi.hpp"

namespace kvo {
namespace {

using S = SerialAPICommand;

// CRC start value for the receiving side: the register after the marker byte 0x00 from 0x1D0F.
constexpr std::uint16_t CRC_START = 0x1D0F;
constexpr std::uint16_t CRC_AFTER_MARKER = 0xCC9C;

void appendMsbFirst16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

}  // namespace

Bytes sapiNormalFrame(std::uint8_t type, std::uint8_t cmd, ByteView data, std::optional<std::uint8_t> seq) {
  const std::size_t len = data.size() + S::ADDITIONAL_SIZE + (seq ? 1 : 0);
  Bytes frame{S::SOF_CODE, static_cast<std::uint8_t>(len), type, cmd};
  frame.insert(frame.end(), data.begin(), data.end());
  if (seq) frame.push_back(*seq);
  frame.push_back(Checksum(ByteView(frame).subspan(1)));
  return frame;
}

Bytes sapiExtendedRequest(std::uint8_t cmd, ByteView data, std::optional<std::uint8_t> seq) {
  const std::size_t len = data.size() + S::ADDITIONAL_SIZE + (seq ? 1 : 0);
  // The CRC covers the marker and TYPE..SEQ but not the two length bytes: build that run first.
  Bytes covered{0x00, S::REQUEST_CODE, cmd};
  covered.insert(covered.end(), data.begin(), data.end());
  if (seq) covered.push_back(*seq);
  const std::uint16_t crc = calcSigmaCRC16(CRC_START, covered, 0, covered.size());
  Bytes frame{S::SOF_CODE, 0x00};
  appendMsbFirst16(frame, static_cast<std::uint16_t>(len));
  frame.insert(frame.end(), covered.begin() + 1, covered.end());
  appendMsbFirst16(frame, crc);
  return frame;
}

Bytes sapiExtendedResponse(ByteView payload) {
  Bytes frame{S::SOF_CODE, 0x00};
  appendMsbFirst16(frame, static_cast<std::uint16_t>(payload.size() + 3));
  frame.insert(frame.end(), payload.begin(), payload.end());
  appendMsbFirst16(frame, calcSigmaCRC16(CRC_AFTER_MARKER, payload, 0, payload.size()));
  return frame;
}

}  // namespace kvo
